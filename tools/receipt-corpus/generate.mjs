// Generates ESC/POS receipts with two widely used npm encoder libraries, as test fixtures for
// norvo-virtual-printer: accents in several code tables, styles, tables, every common barcode
// type, QR codes, PDF417, images in column and raster form, cuts, drawer pulses and the buzzer.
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
