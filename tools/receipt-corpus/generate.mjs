// Generates ESC/POS receipts with seven widely used npm encoder libraries, as test fixtures for
// norvo-virtual-printer: accents in several code tables, styles, tables, every common barcode
// type, QR codes, PDF417, images in column and raster form, cuts, drawer pulses and the buzzer,
// and each library's own habits (feeds of zero dots between image bands, commands a printer
// does not know, a command left open at the end of a job, jobs without ESC @).
//
//   npm install && node generate.mjs [OUT_DIR]   (default: ../../tests/fixtures/receipts)
//
// The output is deterministic: the same library versions give the same bytes.

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';
import ImageData from '@canvas/image-data';

const require = createRequire(import.meta.url);
const ThermalPrinter = require('node-thermal-printer').printer;
const PrinterTypes = require('node-thermal-printer').types;
const { PNG } = require('pngjs');

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '..', '..', 'tests', 'fixtures', 'receipts'));
fs.mkdirSync(out, { recursive: true });

function save(name, bytes) {
  fs.writeFileSync(path.join(out, name), Buffer.from(bytes));
  console.log(`${name}: ${bytes.length} bytes`);
}

/// A small test picture: a black frame, a filled square top left, and a diagonal.
function picture(width, height) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const frame = x < 2 || y < 2 || x >= width - 2 || y >= height - 2;
      const square = x >= 8 && x < 24 && y >= 8 && y < 24;
      const diagonal = Math.abs(x * height - y * width) < width * 2;
      const v = frame || square || diagonal ? 0 : 255;
      data.set([v, v, v, 255], (y * width + x) * 4);
    }
  }
  return { width, height, data };
}

// ---- Library 1: @point-of-sale/receipt-printer-encoder --------------------------------------

function encoder(extra = {}) {
  return new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, ...extra });
}

// Accents in their code tables, and the styles.
{
  const e = encoder().initialize();
  e.align('center').bold(true).size(2, 2).codepage('cp850').line('Café Crème').size(1, 1).bold(false);
  e.align('left');
  const samples = [
    ['cp437', 'Größe: 5 µm ½'],
    ['cp850', 'Señor Müller, año'],
    ['cp858', 'Total € 12,50'],
    ['cp860', 'Ação, pão e limão'],
    ['cp863', 'Québec, été'],
    ['cp865', 'Øl og smørbrød'],
    ['cp866', 'Привет, мир'],
    ['windows1250', 'Łódź, Żółć'],
    ['windows1251', 'Москва, чай'],
    ['windows1252', 'Crème brûlée, œuf'],
  ];
  for (const [cp, text] of samples) e.codepage(cp).line(text);
  e.codepage('cp437');
  e.underline(true).line('Underlined once').underline(false);
  e.underline(2).line('Underlined twice').underline(false);
  e.invert(true).line(' Reverse ').invert(false);
  e.font('B').line('Font B has 64 columns on 80 mm paper').font('A');
  e.size(1, 2).line('Tall').size(2, 1).line('Wide').size(1, 1);
  e.rule();
  e.table(
      [
        { width: 36, marginRight: 2, align: 'left' },
        { width: 10, align: 'right' },
      ],
      [
        ['Coffee', '2,50'],
        ['Croissant', '1,80'],
        [(encoder) => encoder.bold(true).text('Total'), (encoder) => encoder.bold(true).text('4,30')],
      ]);
  e.rule({ style: 'double' });
  e.align('right').line('Thank you').align('left');
  e.newline().cut();
  save('pos-encoder-text.bin', e.encode());
}

// Every barcode type, QR codes and PDF417.
{
  const e = encoder().initialize();
  const codes = [
    ['upca', '01234567890'],
    ['upce', '0123456'],
    ['ean13', '400638133393'],
    ['ean8', '9638507'],
    ['code39', 'NORVO-39'],
    ['itf', '12345678'],
    ['codabar', 'A40156B'],
    ['code93', 'NORVO93'],
    ['code128', 'Norvo-128'],
  ];
  for (const [symbology, value] of codes) {
    e.line(symbology);
    e.barcode(value, symbology, { height: 60, width: 2, text: 'below' });
  }
  e.align('center');
  e.qrcode('https://norvo.example/r/2024-0001', { model: 2, size: 6, errorlevel: 'm' });
  e.qrcode('Grüße', { model: 2, size: 4, errorlevel: 'h' });
  e.pdf417('NORVO PDF417 1234567890', { width: 3, height: 3, columns: 4, errorlevel: 2 });
  e.align('left').cut('partial');
  save('pos-encoder-codes.bin', e.encode());
}

// Images: column form (ESC *) and raster form (GS v 0), then a drawer pulse and a cut.
{
  const pic = picture(96, 48);
  const img = new ImageData(pic.data, pic.width, pic.height);
  const column = encoder({ imageMode: 'column' }).initialize();
  column.line('Image in columns').image(img, 96, 48, 'threshold').line('after');
  column.pulse().cut();
  save('pos-encoder-image-column.bin', column.encode());
  const raster = encoder({ imageMode: 'raster' }).initialize();
  raster.align('center').line('Image in raster form').image(img, 96, 48, 'threshold').line('after');
  raster.pulse(1, 50, 200).cut();
  save('pos-encoder-image-raster.bin', raster.encode());
}

// A whole sale as a POS page would print it: the demo page's sample receipt and the README's.
{
  const pic = picture(96, 48);
  const e = encoder({ imageMode: 'column' }).initialize();
  e.align('center').image(new ImageData(pic.data, pic.width, pic.height), 96, 48, 'threshold');
  e.codepage('cp858');
  e.bold(true).size(2, 2).line('Café Norvo').size(1, 1).bold(false);
  e.line('Plaza Mayor 1, Málaga');
  e.invert(true).line(' Ticket 0042 ').invert(false);
  e.align('left').rule();
  e.table(
      [
        { width: 34, marginRight: 2, align: 'left' },
        { width: 12, align: 'right' },
      ],
      [
        ['2 x Café con leche', '3,00 €'],
        ['1 x Croissant', '1,80 €'],
        ['1 x Zumo de naranja', '2,50 €'],
      ]);
  e.rule();
  e.bold(true).size(1, 2);
  e.table([{ width: 34, marginRight: 2, align: 'left' }, { width: 12, align: 'right' }],
      [['TOTAL', '7,30 €']]);
  e.size(1, 1).bold(false);
  e.underline(true).line('IVA incluido').underline(false);
  e.newline().align('center');
  e.barcode('400638133393', 'ean13', { height: 60, width: 2, text: 'below' });
  e.newline();
  e.qrcode('https://norvo.example/t/0042', { model: 2, size: 5, errorlevel: 'm' });
  e.line('¡Gracias por su visita!');
  e.align('left').newline().pulse().cut();
  save('pos-encoder-receipt.bin', e.encode());
}

// ---- Library 2: node-thermal-printer ---------------------------------------------------------

async function thermal() {
  const p = new ThermalPrinter({ type: PrinterTypes.CUSTOM, width: 48, characterSet: 'PC858_EURO' });
  p.alignCenter();
  p.setTextQuadArea();
  p.bold(true);
  p.println('Café Norvo');
  p.bold(false);
  p.setTextNormal();
  p.alignLeft();
  p.println('Prix: 3,50 €');
  p.setCharacterSet('PC850_MULTILINGUAL');
  p.println('Déjà vu, naïve');
  p.setCharacterSet('PC866_CYRILLIC2');
  p.println('Спасибо');
  p.setCharacterSet('WPC1252');
  p.println('Jalapeño');
  p.setCharacterSet('PC437_USA');
  p.underlineThick(true);
  p.println('Thick underline');
  p.underlineThick(false);
  p.invert(true);
  p.println(' Inverted ');
  p.invert(false);
  p.upsideDown(true);
  p.println('Upside down');
  p.upsideDown(false);
  p.setTypeFontB();
  p.println('Font B line');
  p.setTypeFontA();
  p.drawLine();
  p.leftRight('Subtotal', '12,00');
  p.tableCustom([
    { text: 'Tea', align: 'LEFT', width: 0.5 },
    { text: '2', align: 'CENTER', width: 0.2 },
    { text: '3,00', align: 'RIGHT', width: 0.3 },
  ]);
  p.drawLine();
  p.alignCenter();
  p.printBarcode('400638133393', 67, { hriPos: 2, width: 2, height: 50 });
  p.code128('NORVO-T-128', { hriPos: 2, width: 2, height: 50 });
  p.printQR('https://norvo.example/t/77', { cellSize: 5, correction: 'Q', model: 2 });
  p.pdf417('NORVO 417', { rowHeight: 3, width: 2 });
  const pic = picture(64, 48);
  const png = new PNG({ width: pic.width, height: pic.height });
  png.data = Buffer.from(pic.data.buffer);
  await p.printImageBuffer(PNG.sync.write(png));
  p.alignLeft();
  p.openCashDrawer();
  p.beep(2, 3);
  p.cut();
  save('thermal-printer-receipt.bin', p.getBuffer());
}

await thermal();

// ---- Five more libraries, each as a page developer would use it ------------------------------

/// The test picture as the [width, height, 4] pixel array several libraries read.
function ndPixels(width, height) {
  const pic = picture(width, height);
  const data = Uint8Array.from(pic.data);
  return { data, shape: [width, height, 4], stride: [4, width * 4, 1], offset: 0 };
}

// Library 3: @react-thermal-printer/printer (raster images, code table by name, QR code).
{
  const lib = await import('@react-thermal-printer/printer');
  // The library exports a printer class per command set: take the one that initialises with ESC @.
  const EscPos = Object.entries(lib)
      .filter(([name, value]) => name.endsWith('Printer') && typeof value === 'function')
      .map(([, value]) => value)
      .find((C) => {
        try {
          const d = new C({ width: 48 }).initialize().getData();
          return d.length === 2 && d[0] === 0x1b && d[1] === 0x40;
        } catch {
          return false;
        }
      });
  const pic = picture(96, 48);
  const p = new EscPos({ width: 48 }).initialize();
  p.setAlign('center').setTextBold(true).setTextSize(2, 2).text('Café Norvo').newLine();
  p.setTextNormal().setAlign('left');
  p.setCharacterSet('pc858_euro').text('Total: 4,30 €').newLine();
  p.setCharacterSet('wpc1252').text('Crème brûlée').newLine();
  p.setTextUnderline('2dot-thick').text('Underlined').newLine().setTextUnderline('none');
  p.invert(true).text(' Reverse ').newLine().invert(false);
  p.setTextFont('B').text('Font B line').newLine().setTextFont('A');
  p.image({ data: Uint8Array.from(pic.data), width: pic.width, height: pic.height });
  p.barcode('{BTICKET-000123', 'CODE128', { hriPosition: 'bottom', width: 2, height: 60 });
  p.qrcode('https://norvo.example/r/3', { model: 'model2', cellSize: 5, correction: 'M' });
  p.cashdraw('2pin').cut(true);
  save('react-thermal-receipt.bin', p.getData());
}

// Library 4: escpos-buffer (a generic 80 mm model; images as ESC * bands, buzzer, drawer).
{
  const eb = require('escpos-buffer');
  const conn = new eb.InMemory();
  const printer = await eb.Printer.CONNECT('POS-80', conn);
  await printer.setAlignment(eb.Align.Center);
  await printer.writeln('Cafe Norvo', eb.Style.Bold | eb.Style.DoubleWidth | eb.Style.DoubleHeight);
  await printer.setAlignment(eb.Align.Left);
  await printer.setCodepage('cp858');
  await printer.writeln('Total: 4,30 €');
  await printer.writeln('Underlined', eb.Style.Underline);
  await printer.writeln('Condensed line', eb.Style.Condensed);
  await printer.setAlignment(eb.Align.Center);
  const pixels = ndPixels(96, 48);
  await printer.draw(new eb.Image({ data: Buffer.from(pixels.data), width: 96, height: 48 }));
  await printer.setAlignment(eb.Align.Left);
  await printer.writeln('after the code');
  await printer.buzzer();
  await printer.drawer(eb.Drawer.First, 50, 250);
  await printer.feed(3);
  await printer.cutter(eb.Cut.Partial);
  save('escpos-buffer-receipt.bin', conn.buffer());
}

// Library 5: escpos 2.x (ESC * images with line spacing 0, CODE128 with its code set prefix).
{
  const escpos = require('escpos');
  const chunks = [];
  const adapter = { write(data, cb) { chunks.push(Buffer.from(data)); if (cb) cb(); }, close(cb) { if (cb) cb(); } };
  const p = new escpos.Printer(adapter, { encoding: 'cp858' });
  p.font('a').align('ct').style('b').size(1, 1).text('Café Norvo');
  p.style('normal').size(0, 0).align('lt');
  p.text('Total: 4,30 €');
  p.style('u').text('Underlined').style('normal');
  p.tableCustom([
    { text: 'Tea', align: 'LEFT', width: 0.5 },
    { text: '3,00', align: 'RIGHT', width: 0.5 },
  ]);
  const img = new escpos.Image(ndPixels(48, 48));
  await p.image(img, 'd24');
  p.align('ct');
  p.barcode('{BTICKET-000123', 'CODE128', { width: 2, height: 50 });
  p.qrcode('https://norvo.example/r/5', 3, 'M', 5);
  p.align('lt');
  p.cashdraw(2).beep(1, 2).cut();
  p.flush();
  save('escpos2-receipt.bin', Buffer.concat(chunks));
  // A job that only opens the cash drawer: the library's pulse command ends without its times.
  chunks.length = 0;
  p.cashdraw(2).flush();
  save('escpos2-drawer.bin', Buffer.concat(chunks));
}

// Library 6: @node-escpos/core (its own image bands, status-free, no ESC @ after the first).
{
  const { Printer, Image } = await import('@node-escpos/core');
  const chunks = [];
  const adapter = {
    open(cb) { if (cb) cb(null); return this; },
    write(data, cb) { chunks.push(Buffer.from(data)); if (cb) cb(null); return this; },
    close(cb) { if (cb) cb(null); return this; },
    read() {},
    on() { return this; },
    emit() { return true; },
  };
  const p = new Printer(adapter, { encoding: 'cp858', width: 48 });
  p.font('a').align('ct').style('b').size(2, 2).text('Café Norvo');
  p.style('normal').size(1, 1).align('lt');
  p.text('Total: 4,30 €');
  p.drawLine();
  p.tableCustom([
    { text: 'Tea', align: 'LEFT', width: 0.5 },
    { text: '3,00', align: 'RIGHT', width: 0.5 },
  ], { size: [1, 1], encoding: 'cp858' });
  const { default: ndarray } = await import('ndarray');
  const px = ndPixels(48, 48);
  await p.image(new Image(ndarray(px.data, px.shape, px.stride, px.offset)), 'd24');
  p.align('ct').barcode('400638133393', 'EAN13', { width: 2, height: 50, position: 'BLW' });
  p.qrcode('https://norvo.example/r/6', 3, 'M', 5);
  p.align('lt').cashdraw(2).beep(1, 2).cut();
  await p.flush();
  save('node-escpos-receipt.bin', Buffer.concat(chunks));
}

// Library 7: @tillpos/xml-escpos-helper (an XML template, as a till back office keeps them).
{
  const { EscPos } = require('@tillpos/xml-escpos-helper');
  const pic = picture(64, 48);
  const png = new PNG({ width: pic.width, height: pic.height });
  png.data = Buffer.from(pic.data.buffer);
  const logo = PNG.sync.write(png).toString('base64');
  const template = `<?xml version="1.0" encoding="UTF-8"?>
  <document>
    <align mode="center">
      <bold><text-line size="1:1">{{title}}</text-line></bold>
      <image density="d24">{{{logo}}}</image>
    </align>
    <line-feed />
    <text-line>Ticket {{ticket}}</text-line>
    <underline><text-line>Underlined</text-line></underline>
    <white-mode><text-line> Reverse </text-line></white-mode>
    <small><text-line>Small text</text-line></small>
    <align mode="center">
      <barcode system="CODE_128" width="DOT_250">{{ticket}}</barcode>
      <qrcode ecl="M">https://norvo.example/r/7</qrcode>
    </align>
    <line-feed />
    <paper-cut />
  </document>`;
  const buffer = EscPos.getBufferFromTemplate(template, { title: 'Norvo', ticket: 'T-000123', logo });
  save('xml-escpos-receipt.bin', buffer);
}
