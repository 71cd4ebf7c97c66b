// The offline page of the main window: our own HTML, no script, nothing loaded from outside.
#include <string>

#include "windows/page_recovery.hpp"

namespace norvo::windows {
namespace {

// Makes text fit for HTML content and quoted attributes. It reads the source once and appends to a
// separate string, so an ampersand it writes itself is not escaped again; the two characters "<&"
// come out as nine.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Ends inside the open main element, which offline_page has to close. The policy blocks every load
// by default, so the inline style block needs its own exception to take effect.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Norvo POS - Sin conexion</title>
<style>
html, body { margin: 0; height: 100%; background: #17324d; color: #17324d;
  font-family: sans-serif; }
body { display: flex; align-items: center; justify-content: center; }
main { background: #ffffff; border-radius: 12px; padding: 40px 48px; max-width: 640px; }
h1 { margin: 0 0 16px; font-size: 28px; color: #b42318; }
p { font-size: 18px; line-height: 1.5; margin: 8px 0; }
.address { font-family: monospace; word-break: break-all; }
a.retry { display: inline-block; margin-top: 24px; padding: 14px 32px; border-radius: 8px;
  background: #17324d; color: #ffffff; font-size: 20px; text-decoration: none; }
</style>
</head>
<body>
<main>
<h1>Sin conexion con el servidor</h1>
)";

}  // namespace

std::string offline_page(const OfflineNotice& notice) {
  std::string page(kHead);
  page += "<p>" + escape_html(notice.what) + "</p>\n";
  page += "<p>Direccion: <span class=\"address\">" + escape_html(notice.address) + "</span></p>\n";
  // The count covers failed loads only; it is 0 when the web process kept ending without one, and
  // the line is then left out.
  if (notice.tries > 0) {
    page += "<p>Intentos fallidos: " + std::to_string(notice.tries) + "</p>\n";
  }
  page += "<p>Proximo intento a las " + escape_html(notice.next_try) + "</p>\n";
  // The address sits in a double-quoted attribute, so its quotes must be escaped or they would end
  // the link early.
  page += "<a class=\"retry\" href=\"" + escape_html(notice.address) + "\">Reintentar</a>\n";
  page += "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace norvo::windows
