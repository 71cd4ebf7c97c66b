// Demo POS page: a small till that prints through the client's native commands.
// @ts-check
// Runs in a plain browser too (without the bridge the native buttons are disabled).
'use strict';

// Checked by the TypeScript compiler against the bridge's types (sdk/norvo-bridge.d.ts).
/** @typedef {import('../../sdk/norvo-bridge').TicketLine} TicketLine */
/** @typedef {import('../../sdk/norvo-bridge').PrinterType} PrinterType */
/** @typedef {import('../../sdk/norvo-bridge').CommandName} CommandName */
/** @typedef {import('../../sdk/norvo-bridge').CodePage} CodePage */
/** @typedef {import('../../sdk/norvo-bridge').PrinterStatus} PrinterStatus */
/** @typedef {{ text: string, kind: 'ready' | 'warning' | 'stopped', ready: boolean }} StatusLine */
/** @typedef {{ id: string, name: string, cents: number, qty: number }} CartItem */
/** @typedef {{ ok?: unknown, err?: unknown }} Reply */

(function () {
  const PRODUCTS = [
    { id: 'cafe', name: 'Café con leche', cents: 180 },
    { id: 'croissant', name: 'Croissant', cents: 150 },
    { id: 'zumo', name: 'Zumo de naranja', cents: 250 },
    { id: 'bocadillo', name: 'Bocadillo mixto', cents: 390 },
    { id: 'agua', name: 'Agua mineral', cents: 100 },
    { id: 'tarta', name: 'Tarta de queso', cents: 320 },
  ];
  const SHOP = { name: 'NORVO MARKET', street: 'C/ Mayor 1, Madrid' };
  const CART_KEY = 'norvo-demo-cart';
  const TICKET_KEY = 'norvo-demo-ticket-number';
  const LOG_LIMIT = 200;
  /** @type {any} */
  const config = /** @type {any} */ (window).NORVO_DEMO || {};

  // DOM lookups are left untyped; the native calls are what the type check guards.
  /** @type {(id: string) => any} */
  const $ = (id) => document.getElementById(id);
  const bridge = window.__NORVO_IPC__ && typeof window.__NORVO_IPC__.invoke === 'function'
    ? window.__NORVO_IPC__ : null;

  // ---- money and receipt text ----

  /** @param {number} cents */
  function money(cents) {
    const sign = cents < 0 ? '-' : '';
    const abs = Math.abs(cents);
    return sign + Math.floor(abs / 100) + ',' + String(abs % 100).padStart(2, '0');
  }

  // Left text and right text on one line of `cols` columns (the left side is shortened if needed).
  /** @param {string} left @param {string} right @param {number} cols */
  function spread(left, right, cols) {
    const room = cols - right.length - 1;
    const l = left.length > room ? left.slice(0, Math.max(0, room)) : left;
    return l + ' '.repeat(Math.max(1, cols - l.length - right.length)) + right;
  }

  /** @param {number} n */
  function two(n) { return String(n).padStart(2, '0'); }

  // The receipt of a sale as ticket lines. Pure: the same inputs give the same lines.
  /**
   * @param {CartItem[]} cart
   * @param {{ cols?: number, date?: Date, number?: number }} opts
   * @returns {TicketLine[]}
   */
  function buildTicketLines(cart, opts) {
    const cols = opts.cols || 48;
    const d = opts.date || new Date();
    const stamp = two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes());
    /** @type {TicketLine[]} */
    const lines = [
      { text: SHOP.name, align: 'center', bold: true, double_height: true },
      { text: SHOP.street, align: 'center' },
      { text: stamp + '  Ticket ' + String(opts.number || 1).padStart(4, '0'), align: 'center' },
      { text: '-'.repeat(cols) },
    ];
    let total = 0;
    for (const item of cart) {
      const sum = item.cents * item.qty;
      total += sum;
      lines.push({ text: spread(item.qty + ' x ' + item.name, money(sum), cols) });
    }
    lines.push({ text: '-'.repeat(cols) });
    lines.push({ text: spread('TOTAL', money(total) + ' EUR', cols), bold: true });
    lines.push({ text: '' });
    lines.push({ text: 'Gracias por su compra', align: 'center' });
    return lines;
  }

  // A raw ESC/POS job composed by the page; the client splices the logo after ESC @.
  /** @param {CartItem[]} cart @param {number} cols @returns {number[]} */
  function buildRawJob(cart, cols) {
    /** @type {number[]} */
    const bytes = [];
    /** @param {number[]} b */
    const put = (...b) => bytes.push(...b);
    /** @param {string} s */
    const text = (s) => { for (const c of new TextEncoder().encode(s)) bytes.push(c); };
    put(0x1B, 0x40);
    put(0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01); text('NORVO MARKET\n');
    put(0x1B, 0x45, 0x00); text('Impresion raw con logo\n');
    put(0x1B, 0x61, 0x00);
    const total = cart.reduce((s, i) => s + i.cents * i.qty, 0);
    text(spread('Articulos: ' + cart.reduce((s, i) => s + i.qty, 0), money(total) + ' EUR', cols || 48) + '\n');
    put(0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00);
    return bytes;
  }

  // ---- cart, kept in localStorage ----

  let cart = loadCart();

  /** @returns {CartItem[]} */
  function loadCart() {
    try {
      const c = JSON.parse(localStorage.getItem(CART_KEY) || '[]');
      return Array.isArray(c) ? c.filter((/** @type {any} */ i) => i && i.id && i.qty > 0) : [];
    } catch (e) {
      return [];
    }
  }

  function saveCart() { localStorage.setItem(CART_KEY, JSON.stringify(cart)); }

  /** @param {string} id */
  function addProduct(id) {
    const p = PRODUCTS.find((x) => x.id === id);
    if (!p) return;
    const line = cart.find((i) => i.id === id);
    if (line) line.qty += 1; else cart.push({ id: p.id, name: p.name, cents: p.cents, qty: 1 });
    saveCart();
    renderCart();
  }

  /** @param {string} id */
  function removeOne(id) {
    const line = cart.find((i) => i.id === id);
    if (!line) return;
    line.qty -= 1;
    cart = cart.filter((i) => i.qty > 0);
    saveCart();
    renderCart();
  }

  function renderCart() {
    const ul = $('cart-items');
    ul.textContent = '';
    let total = 0;
    for (const item of cart) {
      total += item.cents * item.qty;
      const li = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = item.qty + ' x ' + item.name;
      const sum = document.createElement('span');
      sum.textContent = money(item.cents * item.qty);
      const minus = document.createElement('button');
      minus.type = 'button';
      minus.textContent = '-';
      minus.title = 'Quitar uno';
      minus.addEventListener('click', () => removeOne(item.id));
      li.append(name, sum, minus);
      ul.append(li);
    }
    $('cart-empty').hidden = cart.length > 0;
    $('total').textContent = money(total) + ' EUR';
  }

  function renderProducts() {
    const grid = $('products');
    for (const p of PRODUCTS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'product';
      b.dataset.product = p.id;
      const n = document.createElement('span');
      n.textContent = p.name;
      const pr = document.createElement('span');
      pr.className = 'price';
      pr.textContent = money(p.cents) + ' EUR';
      b.append(n, pr);
      b.addEventListener('click', () => addProduct(p.id));
      grid.append(b);
    }
  }

  // ---- log panel and native calls ----

  /** @param {string} kind @param {string} text */
  function log(kind, text) {
    const li = document.createElement('li');
    li.className = kind;
    const t = new Date();
    li.textContent = two(t.getHours()) + ':' + two(t.getMinutes()) + ':' + two(t.getSeconds()) + '  ' + text;
    const ol = $('log');
    ol.append(li);
    // A till runs all day: keep the newest entries only, or the panel grows without end.
    while (ol.childElementCount > LOG_LIMIT) ol.firstElementChild.remove();
    ol.scrollTop = ol.scrollHeight;
  }

  /** @param {unknown} value */
  function short(value) {
    const s = JSON.stringify(value === undefined ? null : value);
    return s.length > 300 ? s.slice(0, 300) + '...' : s;
  }

  // Calls one command; resolves with {ok: value} or {err: value} and logs both.
  /**
   * @template {CommandName} C
   * @param {C} cmd
   * @param {import('../../sdk/norvo-bridge').CommandArgs<C>} args
   * @returns {Promise<{ ok?: import('../../sdk/norvo-bridge').CommandResult<C>, err?: unknown }>}
   */
  async function call(cmd, args) {
    if (!bridge) {
      log('err', cmd + ': sin puente nativo');
      return { err: 'sin puente nativo' };
    }
    log('info', '-> ' + cmd + (args && Object.keys(args).length ? ' ' + short(args) : ''));
    try {
      const value = await bridge.invoke(cmd, args);
      log('ok', '<- ' + cmd + ' ok: ' + short(value));
      return { ok: value };
    } catch (e) {
      log('err', '<- ' + cmd + ' error: ' + short(e));
      return { err: e };
    }
  }

  /** @param {Record<string, unknown>} entry */
  function record(entry) {
    // A soak records its own progress only, not every sale.
    if (!config.recordUrl || (config.soak && !entry.soak)) return Promise.resolve();
    return fetch(config.recordUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(entry),
    }).catch(() => {});
  }

  /** @param {string} id */
  function hexId(id) {
    const v = $(id).value.trim();
    if (v === '') return null;
    const n = parseInt(v.replace(/^0x/i, ''), 16);
    return Number.isInteger(n) && n >= 0 && n <= 0xFFFF ? n : null;
  }

  /**
   * @returns {{ printerType: PrinterType, address: string, port: number,
   *             vendorId: number | null, productId: number | null, printerName: string | null }}
   */
  function printer() {
    return {
      printerType: $('printerType').value,
      address: $('address').value,
      port: Number($('port').value),
      vendorId: hexId('vendorId'),
      productId: hexId('productId'),
      printerName: $('printerName').value.trim() || null,
    };
  }

  // The code table of the printer, or null to send the text as UTF-8 bytes.
  /** @returns {CodePage | null} */
  function codepage() {
    return $('codepage').value || null;
  }

  // What a printer_status record means for the till: a short line and whether a sale may print.
  /** @param {PrinterStatus} s @returns {StatusLine} */
  function describeStatus(s) {
    if (s.paper === 'out') return { text: 'Impresora sin papel', kind: 'stopped', ready: false };
    if (s.cover_open) return { text: 'Impresora con la tapa abierta', kind: 'stopped', ready: false };
    if (s.error) return { text: 'Error de la impresora: ' + s.error, kind: 'stopped', ready: false };
    if (s.queue && s.queue.state === 'stopped') {
      return { text: 'Cola de impresion detenida', kind: 'stopped', ready: false };
    }
    if (!s.online) return { text: 'Impresora fuera de linea', kind: 'stopped', ready: false };
    if (s.paper === 'unknown') {
      // A system queue that cannot ask its printer: it prints, but nothing says it has paper.
      return { text: 'Impresora del sistema (papel sin comprobar)', kind: 'warning', ready: true };
    }
    if (s.paper === 'near_end') {
      return { text: 'Impresora lista (queda poco papel)', kind: 'warning', ready: true };
    }
    return { text: 'Impresora lista', kind: 'ready', ready: true };
  }

  // Asks the printer how it is and shows it. Resolves with {ready, reply}; a printer that cannot
  // say (no answer, no status channel) is shown as such and does not stop a sale.
  /** @returns {Promise<{ ready: boolean, text: string }>} */
  async function refreshStatus() {
    const reply = await call('printer_status', printer());
    await record({ kind: 'printer_status', reply });
    const line = $('printer-status');
    /** @type {StatusLine} */
    let shown;
    if (reply.ok !== undefined) {
      shown = describeStatus(reply.ok);
    } else {
      shown = { text: 'Impresora no responde: ' + reply.err, kind: 'stopped', ready: true };
    }
    line.textContent = shown.text;
    line.className = 'status ' + shown.kind;
    return { ready: shown.ready, text: shown.text };
  }

  function nextTicketNumber() {
    const n = (parseInt(localStorage.getItem(TICKET_KEY) || '0', 10) || 0) + 1;
    localStorage.setItem(TICKET_KEY, String(n));
    return n;
  }

  /** @param {boolean} clearAfter @returns {Promise<Reply>} */
  async function printTicket(clearAfter) {
    if (cart.length === 0) {
      log('err', 'El carrito esta vacio');
      return { err: 'El carrito esta vacio' };
    }
    const cols = Number($('paper').value);
    const lines = buildTicketLines(cart, { cols, number: nextTicketNumber() });
    /** @type {any} */ (window).__lastTicketLines = lines;
    showLastTicket(lines, cols);
    const args = Object.assign(printer(), { lines, codepage: codepage() });
    const reply = await call('print_ticket', args);
    await record({ kind: 'print_ticket', args, reply });
    if (reply.ok !== undefined && clearAfter) {
      cart = [];
      saveCart();
      renderCart();
    }
    return reply;
  }

  // Shows the printed lines as a small paper receipt beside the cart.
  /** @param {TicketLine[]} lines @param {number} cols */
  function showLastTicket(lines, cols) {
    const pre = $('last-ticket');
    pre.textContent = '';
    for (const l of lines) {
      const width = l.double_height ? 2 : 1;  // the printer draws this size twice as wide
      const room = Math.max(0, Math.floor(cols / width) - l.text.length);
      const pad = l.align === 'center' ? Math.floor(room / 2) : l.align === 'right' ? room : 0;
      const span = document.createElement('span');
      if (l.bold) span.style.fontWeight = '700';
      if (l.double_height) span.className = 'big';
      span.textContent = ' '.repeat(pad) + l.text;
      pre.append(span, '\n');
    }
    $('last').hidden = false;
  }

  /** @param {boolean} ok @param {string} text */
  function showBanner(ok, text) {
    const b = $('banner');
    b.hidden = false;
    b.className = 'banner ' + (ok ? 'ok' : 'error');
    b.textContent = text;
  }

  async function cobrar() {
    // The printer is asked first: a sale is not "printed" onto a printer without paper.
    const status = await refreshStatus();
    if (!status.ready) {
      showBanner(false, 'No se pudo imprimir: ' + status.text);
      return { err: status.text };
    }
    const reply = await printTicket(true);
    if (reply.ok !== undefined) showBanner(true, 'Venta cobrada: ' + reply.ok);
    else showBanner(false, 'No se pudo imprimir: ' + reply.err);
    return reply;
  }

  /** @type {Record<string, () => Promise<Reply | void> | undefined>} */
  const actions = {
    ticket: () => printTicket(false),
    raw: async () => {
      const args = Object.assign(printer(), {
        data: buildRawJob(cart, Number($('paper').value)),
        logoUrl: new URL('logo.png', location.href).href,
        logoMaxWidthPx: 192,
      });
      const reply = await call('print_raw', args);
      await record({ kind: 'print_raw', args, reply });
    },
    // A receipt composed by a widely used npm encoder library, sent as it is.
    sample: async () => {
      let data;
      try {
        const r = await fetch('sample-receipt.bin', { cache: 'no-store' });
        if (!r.ok) throw new Error('HTTP ' + r.status);
        data = Array.from(new Uint8Array(await r.arrayBuffer()));
      } catch (e) {
        log('err', 'sample-receipt.bin: ' + String(e));
        return;
      }
      const args = Object.assign(printer(), { data });
      const reply = await call('print_raw', args);
      await record({ kind: 'print_raw_sample', bytes: data.length, reply });
    },
    status: async () => { await refreshStatus(); },
    test: () => {
      const p = printer();
      return call('test_printer', {
        printerType: p.printerType, address: p.address, port: p.port, printerName: p.printerName,
      });
    },
    usb: () => call('list_usb_printers_cmd', {}),
    // The system's print queues beside the USB and network printers: the default one (or the
    // first) becomes the printer of the page.
    system: async () => {
      const reply = await call('list_system_printers', {});
      const queues = Array.isArray(reply.ok) ? reply.ok : [];
      for (const q of queues) {
        log('info', 'Impresora del sistema ' + q.name + (q.description ? ' (' + q.description + ')' : '') +
            ': ' + q.state + (q.accepting_jobs ? '' : ', no acepta trabajos'));
      }
      const chosen = queues.find((q) => q.is_default) || queues[0];
      if (!chosen) {
        log('info', 'No hay impresoras del sistema');
        return;
      }
      $('printerType').value = 'system';
      $('printerName').value = chosen.name;
    },
    backup: () => {
      /** @type {Record<string, string | null>} */
      const snapshot = {};
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k !== null) snapshot[k] = localStorage.getItem(k);
      }
      return call('backup_webview_storage', { data: JSON.stringify(snapshot) });
    },
    restore: async () => {
      const reply = await call('get_webview_storage_backup', {});
      if (reply.ok === null) {
        log('info', 'No hay copia guardada');
      } else if (typeof reply.ok === 'string') {
        try {
          const snapshot = JSON.parse(reply.ok);
          for (const [k, v] of Object.entries(snapshot)) localStorage.setItem(k, String(v));
          cart = loadCart();
          renderCart();
          log('info', 'Copia restaurada: ' + Object.keys(snapshot).length + ' claves');
        } catch (e) {
          log('err', 'La copia no es JSON valido: ' + String(e));
        }
      }
    },
    clear: () => call('clear_webview_storage_backup', {}),
    ping: () => call('ping', {}),
    exit: () => {
      if (config.autosale || window.confirm('Cerrar la aplicacion?')) return call('exit_app', {});
    },
  };

  // ---- start ----

  function setUp() {
    renderProducts();
    renderCart();
    $('vaciar').addEventListener('click', () => { cart = []; saveCart(); renderCart(); });
    $('cobrar').addEventListener('click', cobrar);
    $('log-clear').addEventListener('click', () => { $('log').textContent = ''; });
    for (const b of document.querySelectorAll('[data-action]')) {
      const action = actions[/** @type {HTMLElement} */ (b).dataset.action || ''];
      if (action) b.addEventListener('click', () => action());
    }
    if (config.printerPort) $('port').value = String(config.printerPort);
    const pos = window.__NORVO_POS__;
    const status = $('bridge');
    if (bridge) {
      status.className = 'bridge ok';
      status.textContent = 'puente nativo' + (pos ? ': ' + pos.client + ' v' + pos.bridgeVersion : '');
    } else {
      status.className = 'bridge missing';
      status.textContent = 'sin puente nativo';
      for (const b of document.querySelectorAll('[data-native]')) {
        /** @type {HTMLButtonElement} */ (b).disabled = true;
      }
      log('info', 'sin puente nativo: abre esta pagina en el cliente Norvo POS para imprimir');
    }
    const autosale = config.autosale || new URLSearchParams(location.search).get('autosale') === '1';
    if (config.soak) whenShown(() => runSoak(config.soak));
    else if (autosale) whenShown(runAutosale);
  }

  // The client loads the page in a hidden window behind its splash screen: sell once it shows
  // (or after a few seconds, should the engine never report it visible).
  /** @param {() => unknown} fn */
  function whenShown(fn) {
    if (document.visibilityState === 'visible') {
      fn();
      return;
    }
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      document.removeEventListener('visibilitychange', onChange);
      fn();
    };
    const onChange = () => { if (document.visibilityState === 'visible') once(); };
    document.addEventListener('visibilitychange', onChange);
    setTimeout(once, 6000);
  }

  // Headless demo: two products, Cobrar, the sample receipt, then the outcome in the title and
  // the record.
  async function runAutosale() {
    if (!bridge) {
      document.title = 'NORVO-DEMO ERROR: sin puente nativo';
      await record({ kind: 'autosale', ok: false, error: 'sin puente nativo' });
      return;
    }
    cart = [];
    addProduct('cafe');
    addProduct('croissant');
    addProduct('cafe');
    const reply = await cobrar();
    const ok = reply.ok !== undefined;
    if (ok) await actions.sample();
    document.title = ok ? 'NORVO-DEMO OK: ' + reply.ok : 'NORVO-DEMO ERROR: ' + reply.err;
    await record({ kind: 'autosale', ok, reply, title: document.title,
      status: $('printer-status').textContent });
  }

  // Repeatable pseudo-random numbers in [0, 1), so two soaks sell the same carts.
  /** @param {number} seed */
  function seeded(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6D2B79F5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // A day of sales compressed: each sale has 5 to 40 lines and is printed as a ticket and backed
  // up; every tenth sale also prints a raw job with a logo. Progress goes to the record.
  /** @param {{ seed?: number, seconds?: number, sales?: number, logoUrl?: string }} opts */
  async function runSoak(opts) {
    const rand = seeded(opts.seed || 1);
    const limitMs = (opts.seconds || 60) * 1000;
    const started = Date.now();
    /** @type {{ sale: number, cmd: string, err: unknown }[]} */
    const failures = [];
    let failed = 0;
    let sales = 0;
    let lines = 0;
    let lastReport = started;
    /** @type {Record<string, number>} */
    const spent = {};  // milliseconds per step, summed over the sales
    /** @type {(sale: number, cmd: string, err: unknown) => void} */
    const fail = (sale, cmd, err) => {
      failed += 1;
      if (failures.length < 20) failures.push({ sale, cmd, err });
    };
    document.title = 'NORVO-SOAK RUNNING';
    await record({ soak: true, kind: 'start', time: started });
    while (sales < (opts.sales || 5000) && Date.now() - started < limitMs) {
      const n = 5 + Math.floor(rand() * 36);
      cart = [];
      for (let k = 0; k < n; k++) {
        const p = PRODUCTS[Math.floor(rand() * PRODUCTS.length)];
        cart.push({ id: p.id + '-' + k, name: p.name + ' ' + (k + 1), cents: p.cents,
          qty: 1 + Math.floor(rand() * 3) });
      }
      let t = performance.now();
      /** @param {string} key */
      const lap = (key) => {
        const now = performance.now();
        spent[key] = (spent[key] || 0) + (now - t);
        t = now;
      };
      saveCart();
      renderCart();
      lap('cart');
      const sale = sales + 1;
      if (sale % 10 === 0) {
        const raw = await call('print_raw', Object.assign(printer(), {
          data: buildRawJob(cart, Number($('paper').value)),
          logoUrl: opts.logoUrl,
          logoMaxWidthPx: 192,
        }));
        if (raw.ok === undefined) fail(sale, 'print_raw', raw.err);
        lap('print_raw');
      }
      const ticket = await cobrar();
      if (ticket.ok === undefined) fail(sale, 'print_ticket', ticket.err);
      lap('print_ticket');
      const backup = await (actions.backup && actions.backup());
      if (!backup || backup.ok === undefined) fail(sale, 'backup_webview_storage', backup && backup.err);
      lap('backup');
      sales = sale;
      lines += n;
      if (Date.now() - lastReport >= 5000) {
        lastReport = Date.now();
        await record({ soak: true, kind: 'progress', sales, lines, failed, spent, time: lastReport });
      }
    }
    document.title = 'NORVO-SOAK DONE ' + sales;
    await record({ soak: true, kind: 'done', sales, lines, failed, failures, spent,
      elapsedMs: Date.now() - started });
  }

  /** @type {any} */ (window).NorvoDemo = {
    buildTicketLines, buildRawJob, money, spread, call, describeStatus,
  };
  setUp();
})();
