// What the declarations accept and refuse. Every `@ts-expect-error` line must fail to compile:
// the compiler reports the directive itself when a declaration grows too loose to refuse it.
import type { CommandResult, PrinterInfo, PrinterStatus, TicketLine } from '../norvo-bridge';

declare const ipc: NonNullable<typeof window.__NORVO_IPC__>;

export async function accepted(): Promise<void> {
  const pong: 'pong' = await ipc.invoke('ping');
  const none: null = await ipc.invoke('exit_app', {});
  const stored: string | null = await ipc.invoke('get_webview_storage_backup');
  const printers: PrinterInfo[] = await ipc.invoke('list_usb_printers_cmd');
  const line: TicketLine = { text: 'Total', align: 'right', bold: true, double_height: null };
  const sent: string = await ipc.invoke('print_ticket', {
    printerType: 'usb',
    address: '',
    port: 0,
    vendorId: printers[0]?.vendor_id ?? null,
    productId: null,
    lines: [line, ['Total', 'right', true, null], { text: '' }],
  });
  const raw: CommandResult<'print_raw'> = await ipc.invoke('print_raw', {
    printerType: 'network',
    address: '192.168.1.50',
    port: 9100,
    data: [0x1b, 0x40],
    logoUrl: null,
  });
  const inPc858: string = await ipc.invoke('print_ticket', {
    printerType: 'network',
    address: '192.168.1.50',
    port: 9100,
    lines: [{ text: 'Café 3,50 €' }],
    codepage: 'PC858',
  });
  const status: PrinterStatus = await ipc.invoke('printer_status', {
    printerType: 'usb',
    address: '',
    port: 0,
    vendorId: 1208,
    productId: 514,
  });
  const paperOut: boolean = status.paper === 'out' || status.error === 'autocutter';
  const full: boolean = await ipc.invoke('shell:window.is_fullscreen');
  const size = await ipc.invoke('shell:window.inner_size', { label: 'main' });
  const width: number = size.width;
  void [pong, none, stored, sent, raw, inPc858, paperOut, full, width];
  void globalThis.__NORVO_POS__?.bridgeVersion;
}

export async function refused(): Promise<void> {
  // @ts-expect-error: not a command
  await ipc.invoke('print_tickets', {});
  // @ts-expect-error: print_ticket needs its arguments
  await ipc.invoke('print_ticket');
  // @ts-expect-error: port is required, also for USB
  await ipc.invoke('test_printer', { printerType: 'usb', address: '' });
  // @ts-expect-error: printer types are lower case
  await ipc.invoke('test_printer', { printerType: 'USB', address: '', port: 0 });
  // @ts-expect-error: ids are numbers, not hexadecimal text
  await ipc.invoke('print_raw', { printerType: 'usb', address: '', port: 0, vendorId: '04b8', data: [] });
  // @ts-expect-error: data is an array of numbers, not Base64 text
  await ipc.invoke('print_raw', { printerType: 'network', address: '10.0.0.2', port: 9100, data: 'G0A=' });
  // @ts-expect-error: a ticket line needs its text
  await ipc.invoke('print_ticket', { printerType: 'network', address: '', port: 9100, lines: [{ bold: true }] });
  // @ts-expect-error: the storage snapshot is one text
  await ipc.invoke('backup_webview_storage', { data: { cart: [] } });
  // @ts-expect-error: the backup may be null
  const text: string = await ipc.invoke('get_webview_storage_backup');
  // @ts-expect-error: printer records are snake_case
  const id: number = (await ipc.invoke('list_usb_printers_cmd'))[0].vendorId;
  // @ts-expect-error: code table names are exact
  await ipc.invoke('print_ticket', { printerType: 'network', address: '', port: 9100, lines: [], codepage: 'cp858' });
  // @ts-expect-error: printer_status takes the printer like print_raw, port included
  await ipc.invoke('printer_status', { printerType: 'network', address: '10.0.0.2' });
  // @ts-expect-error: paper is one of three words
  const paper: boolean = (await ipc.invoke('printer_status', { printerType: 'usb', address: '', port: 0 })).paper;
  // @ts-expect-error: the bridge is absent in a plain browser
  await window.__NORVO_IPC__.invoke('ping');
  void [text, id, paper];
}
