// norvo-invoke, the real binary: reply line, exit status, data directory, a loopback print.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace norvo::commands {
namespace {

using testing::LoopbackPrinter;
using testing::TempDir;

struct Invocation {
  // Stays at -1 when the program did not end by exiting, for example when a signal killed it.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads to the end of the stream and closes fd, which the caller must not use again. On a pipe the
// end comes only when every copy of the write end is closed.
std::string slurp(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs norvo-invoke with `args`, XDG_DATA_HOME and TMPDIR set to `home`, `input` on stdin.
Invocation invoke(const TempDir& home, std::vector<std::string> args,
                  const std::string& input = "") {
  std::string exe = std::string(NORVO_BIN_DIR) + "/norvo-invoke";
  // Input comes from a file and standard error goes to one, so standard output is the only pipe.
  // The test can then read that pipe to its end without also having to feed or drain another one.
  auto file_in = home.path() / "stdin";
  testing::write_file_bytes(file_in, input);
  auto file_err = home.path() / "stderr";
  int out_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(file_in.c_str(), O_RDONLY);
    int err = ::open(file_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err, 2);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("TMPDIR", home.path().c_str(), 1);
    // execv takes a null-terminated array of writable pointers. They point into exe and args,
    // which is why neither is const, and both stay alive in the child until the program is
    // replaced. If execv fails, the child leaves with 127 and does not go on running the tests.
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  Invocation run;
  // The output must be drained before waitpid. A reply larger than the pipe's buffer, like the one
  // in the 6 MiB test, would block the child on its write while the parent waited for it to exit.
  // The parent's own write end is already closed by now, otherwise this read would never see the
  // end.
  run.out = slurp(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto err_bytes = testing::read_file_bytes(file_err);
  run.err.assign(err_bytes.begin(), err_bytes.end());
  return run;
}

TEST(NorvoInvoke, PrintsOneReplyLineWithItsExitStatus) {
  TempDir home;
  struct Row {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  // The rows share one home directory and depend on their order. The first
  // get_webview_storage_backup finds nothing and gives null; after the backup row the same command
  // returns the saved text. The later --bytes backup fails and must leave that text alone, which
  // the file check after the loop confirms. Status 0 goes with an ok reply, 1 with an err reply,
  // and 2 with a usage error that gives no reply.
  const Row rows[] = {
      {{"ping"}, "", 0, "{\"ok\":\"pong\"}\n"},
      {{"ping", "[1,2]"}, "", 0, "{\"ok\":\"pong\"}\n"},
      {{"Ping"}, "", 1, "{\"err\":\"Command Ping not found\"}\n"},
      {{"get_webview_storage_backup"}, "", 0, "{\"ok\":null}\n"},
      {{"backup_webview_storage", R"({"data":"ñandú \"1\""})"}, "", 0, "{\"ok\":null}\n"},
      {{"get_webview_storage_backup"},
       "",
       0,
       R"({"ok":"ñandú \"1\""})"
       "\n"},
      {{"--bytes", "backup_webview_storage"},
       "abc",
       1,
       R"({"err":"invalid args `data` for command `backup_webview_storage`: command backup_webview_storage expected a value for key data but the IPC call used a bytes payload"})"
       "\n"},
      {{"--bytes", "ping"}, "\x01\x02", 0, "{\"ok\":\"pong\"}\n"},
      {{"test_printer", R"({"printerType":"USB","address":"","port":0})"},
       "",
       1,
       "{\"err\":\"Tipo desconocido: 'USB'\"}\n"},
      {{"list_usb_printers_cmd"}, "", 0, "{\"ok\":[]}\n"},
      {{"exit_app"}, "", 0, "{\"ok\":null}\n"},
      // Usage errors: message on stderr, nothing on stdout.
      {{}, "", 2, ""},
      {{"ping", "{not json"}, "", 2, ""},
      {{"ping", "{}", "extra"}, "", 2, ""},
      {{"--bytes"}, "", 2, ""},
      {{"ping", "-"}, "{bad", 2, ""},
      // "-" reads ARGS_JSON from standard input.
      {{"ping", "-"}, "[1]", 0, "{\"ok\":\"pong\"}\n"},
      {{"test_printer", "-"},
       R"({"printerType":"USB","address":"","port":0})",
       1,
       "{\"err\":\"Tipo desconocido: 'USB'\"}\n"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Invocation run = invoke(home, row.args, row.input);
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_EQ(run.out, row.out);
    if (row.status == 2) {
      EXPECT_NE(run.err.find("usage"), std::string::npos) << run.err;
    }
  }
  // The file holds the data string itself, not its JSON form: the escaped quotes of the argument
  // are plain quotes here. It lies under XDG_DATA_HOME in a folder named after the product
  // identifier.
  auto stored = testing::read_file_bytes(home.path() / "data" / "com.norvo.pos.app" /
                                         "webview_storage_backup.json");
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "ñandú \"1\"");
  // The tool writes no step log.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "norvo-pos-debug.log"));
}

TEST(NorvoInvoke, HelpPrintsTheUsageOnStandardOutput) {
  TempDir home;
  for (const char* flag : {"--help", "-h"}) {
    Invocation run = invoke(home, {flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_TRUE(run.out.starts_with("usage: norvo-invoke COMMAND [ARGS_JSON]\n")) << run.out;
    EXPECT_NE(run.out.find("--bytes COMMAND"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
}

// A payload far above what one argument may hold (128 KiB) goes through standard input whole.
TEST(NorvoInvoke, LargeArgumentsComeFromStandardInput) {
  TempDir home;
  std::string snapshot;
  // Adds whole items until the text reaches 6 MiB (6 << 20 = 6291456 bytes), so it ends slightly
  // above that. The numbered keys make a lost or repeated piece show up in the comparison.
  for (int i = 0; snapshot.size() < (6u << 20); ++i)
    snapshot += "{\"key\":\"item-" + std::to_string(i) + "\",\"value\":\"ñandú\"},";
  // dump() escapes the quotes inside the snapshot, so the text sent is longer than the snapshot
  // itself.
  const std::string args = nlohmann::json{{"data", snapshot}}.dump();
  Invocation stored = invoke(home, {"backup_webview_storage", "-"}, args);
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, "{\"ok\":null}\n");
  Invocation read = invoke(home, {"get_webview_storage_backup"});
  EXPECT_EQ(read.status, 0) << read.err;
  // Built with the same JSON library as the input, so the comparison covers the whole reply,
  // escapes and closing newline included.
  const std::string expected = nlohmann::json{{"ok", snapshot}}.dump() + "\n";
  EXPECT_EQ(read.out, expected);
}

TEST(NorvoInvoke, PrintsATicketOnALoopbackPrinter) {
  TempDir home;
  LoopbackPrinter printer;
  std::string port = std::to_string(printer.port());
  Invocation run =
      invoke(home, {"print_ticket", R"({"printerType":"network","address":"127.0.0.1","port":)" +
                                        port + R"(,"lines":[{"text":"Hola"}]})"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"ok\":\"Ticket enviado a 127.0.0.1:" + port + "\"}\n");
  auto jobs = printer.wait_for(1);
  ASSERT_EQ(jobs.size(), 1u);
  // The job is longer than the four letters of the text, because the ticket adds bytes before and
  // after them. Hola takes offsets 11 to 14, so a change to what is sent ahead of the first line
  // moves it and breaks the next check.
  EXPECT_EQ(jobs[0].size(), 31u);
  EXPECT_EQ(std::string(jobs[0].begin() + 11, jobs[0].begin() + 15), "Hola");
}

TEST(NorvoInvoke, LogoWarningGoesToItsStandardError) {
  TempDir home;
  LoopbackPrinter printer;
  std::string port = std::to_string(printer.port());
  // Nothing listens on the closed port, so fetching the logo fails. The print still has to succeed
  // with its one data byte, and the failure shows up on standard error alone.
  Invocation run =
      invoke(home, {"print_raw", R"({"printerType":"network","address":"127.0.0.1","port":)" +
                                     port + R"(,"data":[65],"logoUrl":"http://127.0.0.1:)" +
                                     std::to_string(testing::closed_port()) + R"(/l.png"})"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"ok\":\"Impreso (1 bytes) en 127.0.0.1:" + port + "\"}\n");
  EXPECT_EQ(run.err.rfind("Warning: logo omitido: ", 0), 0u) << run.err;
  ASSERT_EQ(printer.wait_for(1).size(), 1u);
}

// A logo URL holding a line feed cannot forge a line on standard error.
TEST(NorvoInvoke, LogoWarningIsOneLineWhateverTheUrlHolds) {
  TempDir home;
  LoopbackPrinter printer;
  std::string port = std::to_string(printer.port());
  // Here \n is a real line feed inside the address. dump() escapes it for the command line, and
  // the program has it back as a line feed once it parses the argument.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) +
                          "/l.png\n[1734312000123] forged step line";
  nlohmann::json args = {{"printerType", "network"},
                         {"address", "127.0.0.1"},
                         {"port", printer.port()},
                         {"data", nlohmann::json::array({65})},
                         {"logoUrl", url}};
  Invocation run = invoke(home, {"print_raw", args.dump()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("\n["), std::string::npos) << run.err;
  // The warning must show the line feed as a backslash followed by n, with the rest of the address
  // still on the same line.
  EXPECT_NE(run.err.find("/l.png\\n[1734312000123] forged step line': "), std::string::npos)
      << run.err;
  // The one newline allowed is the one that ends the warning.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  ASSERT_EQ(printer.wait_for(1).size(), 1u);
}

}  // namespace
}  // namespace norvo::commands
