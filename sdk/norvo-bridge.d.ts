// Types of the Norvo POS client's page bridge: `window.__NORVO_IPC__` and `window.__NORVO_POS__`.
//
// The program commands, their arguments, replies and failure texts are described in
// docs/commands.md; the shell's built-in commands (`shell:...`) in docs/bridge.md.
//
// TypeScript:  import type { TicketLine } from './norvo-bridge';  (the globals come with it)
// JavaScript:  // @ts-check  and  /** @type {import('./norvo-bridge').TicketLine} */
//
// A call resolves with the command's result and rejects with a string: the failure text.

/** The `args` of a command that reads none: omit it, or pass `{}`. */
export type NoArgs = Record<string, never>;

/** The printer types of the print commands, compared exactly (lower case). */
export type PrinterType = 'network' | 'usb' | 'system';

/** One line of a `print_ticket` receipt. The array form `[text, align, bold, double_height]`
 * (exactly four elements) is accepted too. */
export interface TicketLine {
  /** Sent as its UTF-8 bytes: no code page, no wrapping; a `\n` starts a new printed line. */
  text: string;
  /** `'center'` or `'right'`; any other text, `null` or absent prints left-aligned. */
  align?: 'center' | 'right' | 'left' | (string & {}) | null;
  bold?: boolean | null;
  double_height?: boolean | null;
}

export type TicketLineArray = [
  text: string,
  align: string | null,
  bold: boolean | null,
  double_height: boolean | null,
];

/** One USB printer found by `list_usb_printers_cmd`. */
export interface PrinterInfo {
  kind: 'usb';
  address: '';
  port: 0;
  /** USB vendor id, 0-65535 (1208 for 0x04b8). */
  vendor_id: number;
  /** USB product id, 0-65535. */
  product_id: number;
  /** The product name the device reports, or `Impresora VVVV:PPPP`. */
  description: string;
}

/** One queue of the system's printing service, from `list_system_printers`. */
export interface SystemPrinterInfo {
  kind: 'system';
  /** The queue's name: the `printerName` of the print and status commands. */
  name: string;
  /** The description and location as the admin wrote them ('' when none). */
  description: string;
  location: string;
  make_and_model: string;
  /** The system's default queue. */
  is_default: boolean;
  /** false: the queue refuses new jobs (the print commands then fail). */
  accepting_jobs: boolean;
  /** 'stopped': jobs wait until the admin starts the queue again. */
  state: 'idle' | 'printing' | 'stopped';
  /** The queue's state reasons as the service names them, e.g. 'media-empty-error',
   * 'cover-open-report', 'offline-report', 'connecting-to-device', 'paused'. */
  state_reasons: string[];
}

/** What a system printer's queue says about it, in `PrinterStatus.queue`. */
export interface QueueStatus {
  state: 'idle' | 'printing' | 'stopped';
  accepting_jobs: boolean;
  reasons: string[];
  /** The queue's last message ('' when none). */
  message: string;
  /** Jobs in the queue not yet finished. */
  jobs_waiting: number;
}

/** A job of a system printer, from `system_print_job`. */
export interface SystemPrintJob {
  /** The job number of the print reply. */
  job: number;
  /** The queue's name. */
  printer: string;
  /** 'completed': printed; 'pending', 'held', 'processing', 'stopped': still waiting;
   * 'canceled', 'aborted': it will not print. */
  state:
    | 'pending'
    | 'held'
    | 'processing'
    | 'stopped'
    | 'canceled'
    | 'aborted'
    | 'completed'
    | 'unknown';
  reasons: string[];
}

/** The printer's code tables `print_ticket` can write its text in (docs/commands.md, "Code
 * tables"); matched exactly. */
export type CodePage =
  | 'PC437'
  | 'PC850'
  | 'PC858'
  | 'PC860'
  | 'PC863'
  | 'PC865'
  | 'WPC1252'
  | 'UTF-8';

/** What `printer_status` reports, from the printer's answers to DLE EOT 1 to 4 and, for a
 * system printer, from its queue. */
export interface PrinterStatus {
  /** false when the printer is off line: it prints nothing until it is back. */
  online: boolean;
  /** 'out': no paper; 'near_end': little paper left (it still prints); 'unknown': a system
   * printer whose printer cannot be asked and whose queue says nothing of paper. */
  paper: 'ok' | 'near_end' | 'out' | 'unknown';
  /** null: unknown (a system printer whose printer cannot be asked). */
  cover_open: boolean | null;
  /** The drawer connector's pin 3 is high, which most drawers report as open; null: unknown. */
  drawer_open: boolean | null;
  /** The most serious error the printer reports, or null. */
  error: 'unrecoverable' | 'autocutter' | 'mechanical' | 'recoverable' | null;
  /** System printers only: what the queue says. */
  queue?: QueueStatus;
}

/** The bootstrap object the client puts on every document of its main window. */
export interface NorvoBootstrap {
  /** The desktop shell's word, `'webkitgtk'` in this client. */
  client: string;
  /** 2 in this client. */
  bridgeVersion: number;
  /** `['printing']` in this client. */
  capabilities: string[];
  /** Members the page set itself are kept. */
  [member: string]: unknown;
}

/** The twelve program commands (docs/commands.md). Integers are JSON numbers without fraction. */
export interface NorvoProgramCommands {
  ping: {
    args: NoArgs;
    result: 'pong';
  };
  exit_app: {
    args: NoArgs;
    result: null;
  };
  backup_webview_storage: {
    args: {
      data: string;
    };
    result: null;
  };
  get_webview_storage_backup: {
    args: NoArgs;
    /** The stored text, or null when nothing is stored. */
    result: string | null;
  };
  clear_webview_storage_backup: {
    args: NoArgs;
    result: null;
  };
  print_ticket: {
    args: {
      printerType: PrinterType;
      /** network: IPv4 or [IPv6] literal, no host name, no port; usb: '' (not used). */
      address: string;
      /** network: 0-65535, usually 9100; usb: 0 (not used). */
      port: number;
      /** usb: required, 0-65535; network: ignored. */
      vendorId?: number | null;
      /** usb: required, 0-65535; network: ignored. */
      productId?: number | null;
      /** system: the queue's name, required; network, usb: ignored. */
      printerName?: string | null;
      lines: Array<TicketLine | TicketLineArray>;
      /** The printer's code table: its selection is sent and the text written in it ('?' for
       * what it lacks). Absent or null: the text goes as its UTF-8 bytes. */
      codepage?: CodePage | null;
    };
    /** "Ticket enviado a ADDRESS:PORT", "Ticket enviado a USB VVVV:PPPP",
     * "Ticket enviado a impresora del sistema 'NAME' (trabajo N)", or, when the queue has not
     * printed it within 10 s, "Trabajo N en cola en la impresora del sistema 'NAME', sin
     * imprimir tras 10000 ms: REASON" (follow it with `system_print_job`). */
    result: string;
  };
  print_raw: {
    args: {
      printerType: PrinterType;
      address: string;
      port: number;
      vendorId?: number | null;
      productId?: number | null;
      printerName?: string | null;
      /** The job's bytes, each an integer 0-255 (not a Uint8Array: use Array.from). */
      data: number[];
      /** http(s) URL of an image put after the job's first ESC @; '' or absent: no logo. */
      logoUrl?: string | null;
      /** Maximum logo width in dots, 0-4294967295; 384 when absent. */
      logoMaxWidthPx?: number | null;
    };
    /** "Impreso (N bytes) en ADDRESS:PORT", "Impreso (N bytes) en USB VVVV:PPPP",
     * "Impreso (N bytes) en impresora del sistema 'NAME' (trabajo N)", or "Trabajo N en cola
     * en la impresora del sistema 'NAME', sin imprimir tras 10000 ms: REASON". */
    result: string;
  };
  list_usb_printers_cmd: {
    args: NoArgs;
    result: PrinterInfo[];
  };
  list_system_printers: {
    args: NoArgs;
    /** [] when no printing service answers. */
    result: SystemPrinterInfo[];
  };
  system_print_job: {
    args: {
      /** The job number of a print reply, 0-4294967295. */
      jobId: number;
    };
    result: SystemPrintJob;
  };
  test_printer: {
    args: {
      printerType: PrinterType;
      address: string;
      port: number;
      /** system: the queue's name, required; network, usb: ignored. */
      printerName?: string | null;
    };
    /** "Impresora alcanzable en ADDRESS:PORT", "N impresora(s) USB detectada(s)" or
     * "Impresora del sistema 'NAME' disponible (N trabajo(s) en cola)". */
    result: string;
  };
  printer_status: {
    args: {
      printerType: PrinterType;
      /** network: IPv4 or [IPv6] literal; usb: '' (not used). */
      address: string;
      /** network: 0-65535, usually 9100; usb: 0 (not used). */
      port: number;
      /** usb: required, 0-65535; network: ignored. */
      vendorId?: number | null;
      /** usb: required, 0-65535; network: ignored. */
      productId?: number | null;
      /** system: the queue's name, required; network, usb: ignored. */
      printerName?: string | null;
    };
    result: PrinterStatus;
  };
}

export interface Position {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Monitor {
  name: string | null;
  size: Size;
  position: Position;
  scale_factor: number;
}

/** `label` names another window (or web view) than the caller's own. */
interface LabelArgs {
  label?: string | null;
}

type WindowFlag =
  | 'is_always_on_top'
  | 'is_closable'
  | 'is_decorated'
  | 'is_enabled'
  | 'is_focused'
  | 'is_fullscreen'
  | 'is_maximizable'
  | 'is_maximized'
  | 'is_minimizable'
  | 'is_minimized'
  | 'is_resizable'
  | 'is_visible';

/** The built-in commands the shell implements (docs/bridge.md); granted to the main window on
 * the POS origin and the development origin only. Their failure texts are English. */
export type NorvoBuiltinCommands = {
  'shell:app.name': { args: NoArgs; result: string };
  'shell:app.version': { args: NoArgs; result: string };
  'shell:app.identifier': { args: NoArgs; result: string };
  'shell:app.bundle_type': { args: NoArgs; result: 'appimage' | 'deb' | 'none' };
  'shell:app.shell_version': { args: NoArgs; result: string };
  'shell:window.list': { args: NoArgs; result: string[] };
  'shell:window.title': { args: LabelArgs; result: string };
  'shell:window.theme': { args: LabelArgs; result: 'light' | 'dark' };
  'shell:window.scale_factor': { args: LabelArgs; result: number };
  'shell:window.inner_position': { args: LabelArgs; result: Position };
  'shell:window.outer_position': { args: LabelArgs; result: Position };
  'shell:window.inner_size': { args: LabelArgs; result: Size };
  'shell:window.outer_size': { args: LabelArgs; result: Size };
  'shell:window.cursor_position': { args: NoArgs; result: Position };
  'shell:window.current_monitor': { args: LabelArgs; result: Monitor };
  'shell:window.primary_monitor': { args: NoArgs; result: Monitor };
  'shell:window.available_monitors': { args: NoArgs; result: Monitor[] };
  'shell:window.monitor_from_point': { args: { x: number; y: number }; result: Monitor | null };
  'shell:window.toggle_maximize': { args: LabelArgs; result: null };
  'shell:webview.list': { args: NoArgs; result: Array<{ label: string; window_label: string }> };
  'shell:webview.position': { args: LabelArgs; result: Position };
  'shell:webview.size': { args: LabelArgs; result: Size };
  'shell:webview.clear_browsing_data': { args: LabelArgs; result: null };
  /** true when the inspector is now open; fails when developer tools are off for the window. */
  'shell:webview.toggle_devtools': { args: LabelArgs; result: boolean };
  'shell:path.resolve_directory': {
    args: {
      directory:
        | 'home'
        | 'temp'
        | 'data'
        | 'localData'
        | 'config'
        | 'cache'
        | 'appData'
        | 'appLocalData'
        | 'appConfig'
        | 'appCache'
        | 'appLog';
      path?: string | null;
    };
    result: string;
  };
  'shell:path.resolve': { args: { paths: string[] }; result: string };
  'shell:path.normalize': { args: { path: string }; result: string };
  'shell:path.join': { args: { paths: string[] }; result: string };
  'shell:path.dirname': { args: { path: string }; result: string };
  'shell:path.basename': { args: { path: string; ext?: string | null }; result: string };
  'shell:path.extname': { args: { path: string }; result: string };
  'shell:path.is_absolute': { args: { path: string }; result: boolean };
} & { [F in WindowFlag as `shell:window.${F}`]: { args: LabelArgs; result: boolean } };

export type NorvoCommands = NorvoProgramCommands & NorvoBuiltinCommands;
export type CommandName = keyof NorvoCommands;
export type CommandArgs<C extends CommandName> = NorvoCommands[C]['args'];
export type CommandResult<C extends CommandName> = NorvoCommands[C]['result'];

/** Commands whose `args` may be left out. */
export type CommandWithoutRequiredArgs = {
  [C in CommandName]: {} extends CommandArgs<C> ? C : never;
}[CommandName];

/** A failed call rejects with this: the command's failure text. */
export type NorvoFailure = string;

export interface NorvoIpc {
  invoke<C extends CommandWithoutRequiredArgs>(
    cmd: C,
    args?: CommandArgs<C>,
  ): Promise<CommandResult<C>>;
  invoke<C extends CommandName>(cmd: C, args: CommandArgs<C>): Promise<CommandResult<C>>;
}

declare global {
  /** The bridge; absent when the page runs in a plain browser. */
  var __NORVO_IPC__: NorvoIpc | undefined;
  /** The bootstrap object; absent when the page runs in a plain browser. */
  var __NORVO_POS__: NorvoBootstrap | undefined;
}
