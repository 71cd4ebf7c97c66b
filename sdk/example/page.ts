// A small POS page written from docs/commands.md and norvo-bridge.d.ts alone: it lists the
// printers, prints a ticket and a raw job, and keeps its storage backup. Compile it with
// `tsc --outDir .` (or any bundler) and serve index.html on the client's origin.
import type { PrinterType, TicketLine } from '../norvo-bridge';

// The printers this shop knows: network printers by address, USB printers by their ids.
interface Printer {
  label: string;
  printerType: PrinterType;
  address: string;
  port: number;
  vendorId: number | null;
  productId: number | null;
}

const NETWORK_PRINTER: Printer = {
  label: 'Barra (192.168.1.50)',
  printerType: 'network',
  address: '192.168.1.50',
  port: 9100,
  vendorId: null,
  productId: null,
};

let printers: Printer[] = [NETWORK_PRINTER];

function element<T extends HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error('missing element #' + id);
  return found as T;
}

function show(text: string): void {
  element('out').textContent = text + '\n' + element('out').textContent;
}

function bridge() {
  const ipc = window.__NORVO_IPC__;
  if (!ipc) throw new Error('sin puente nativo: abre la pagina en el cliente Norvo POS');
  return ipc;
}

// A failed call rejects with the failure text.
function failure(error: unknown): string {
  return typeof error === 'string' ? error : String(error);
}

// What the shop's staff should do about a failure, from the text's fixed beginning.
function advice(text: string): string {
  if (text.startsWith('No se pudo conectar a ')) return 'Impresora apagada o sin red';
  if (text.startsWith('Error enviando datos a ')) return 'La impresora no acepta datos (papel, tapa)';
  if (text.startsWith('Dispositivo USB ')) return 'Impresora USB desconectada';
  if (text.startsWith('Direccion invalida ')) return 'Direccion de impresora mal escrita';
  return 'Error de impresion';
}

function selected(): Printer {
  const index = Number(element<HTMLSelectElement>('printer').value);
  return printers[index] ?? NETWORK_PRINTER;
}

function target(p: Printer) {
  return {
    printerType: p.printerType,
    address: p.address,
    port: p.port,
    vendorId: p.vendorId,
    productId: p.productId,
  };
}

async function refreshPrinters(): Promise<void> {
  try {
    const found = await bridge().invoke('list_usb_printers_cmd');
    printers = [NETWORK_PRINTER];
    for (const info of found) {
      printers.push({
        label: info.description,
        printerType: 'usb',
        address: '',
        port: 0,
        vendorId: info.vendor_id,
        productId: info.product_id,
      });
    }
  } catch (error) {
    show('USB: ' + failure(error));
  }
  const select = element<HTMLSelectElement>('printer');
  select.textContent = '';
  printers.forEach((p, i) => select.add(new Option(p.label, String(i))));
}

async function printTicket(): Promise<void> {
  const lines: TicketLine[] = [
    { text: 'NORVO MARKET', align: 'center', bold: true, double_height: true },
    { text: '2 x Cafe con leche            3,60' },
    { text: '1 x Croissant                 1,50' },
    { text: 'TOTAL                    5,10 EUR', bold: true },
    { text: 'Gracias por su compra', align: 'center' },
  ];
  try {
    show(await bridge().invoke('print_ticket', { ...target(selected()), lines }));
  } catch (error) {
    show(advice(failure(error)) + ': ' + failure(error));
  }
}

async function printRaw(): Promise<void> {
  const text = new TextEncoder().encode('Trabajo raw\n');
  const data = [0x1b, 0x40, ...Array.from(text), 0x0a, 0x0a, 0x0a, 0x1d, 0x56, 0x00];
  try {
    const reply = await bridge().invoke('print_raw', {
      ...target(selected()),
      data,
      logoUrl: new URL('logo.png', location.href).href,
      logoMaxWidthPx: 384,
    });
    // "Impreso (N bytes) en ...": N equal to data.length means the logo was left out.
    show(reply);
  } catch (error) {
    show(advice(failure(error)) + ': ' + failure(error));
  }
}

async function backup(): Promise<void> {
  const snapshot: Record<string, string> = {};
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key !== null) snapshot[key] = localStorage.getItem(key) ?? '';
  }
  try {
    await bridge().invoke('backup_webview_storage', { data: JSON.stringify(snapshot) });
    show('Copia guardada: ' + Object.keys(snapshot).length + ' claves');
  } catch (error) {
    show('Copia: ' + failure(error));
  }
}

async function restore(): Promise<void> {
  try {
    const stored = await bridge().invoke('get_webview_storage_backup');
    if (stored === null) {
      show('No hay copia guardada');
      return;
    }
    const snapshot: unknown = JSON.parse(stored);
    if (typeof snapshot !== 'object' || snapshot === null) throw new Error('copia no valida');
    for (const [key, value] of Object.entries(snapshot)) localStorage.setItem(key, String(value));
    show('Copia restaurada');
  } catch (error) {
    show('Restaurar: ' + failure(error));
  }
}

const pos = window.__NORVO_POS__;
element('bridge').textContent = pos ? pos.client + ' v' + pos.bridgeVersion : 'sin puente';
element('refresh').addEventListener('click', () => void refreshPrinters());
element('ticket').addEventListener('click', () => void printTicket());
element('raw').addEventListener('click', () => void printRaw());
element('backup').addEventListener('click', () => void backup());
element('restore').addEventListener('click', () => void restore());
void refreshPrinters();
