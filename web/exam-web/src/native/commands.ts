// Every command and event of the native side that the frontend uses, by area. Application commands
// go by their bare name, plugin commands by "plugin:" + plugin + "|" + command.

const lockdownLite = (command: string) => `plugin:lockdown-lite|${command}` as const;
const io = (command: string) => `plugin:io|${command}` as const;
const battery = (command: string) => `plugin:battery|${command}` as const;
const keyboardLayout = (command: string) => `plugin:keyboard-layout|${command}` as const;

export const NATIVE_COMMANDS = {
  TOKEN: { SET_ACCESS_TOKEN: 'set_access_token' },
  NAVIGATE: { HOME: 'navigate_home', FORWARD: 'navigate_forward', BACK: 'navigate_back' },
  WEBVIEW: {
    OPEN: 'open_webview',
    HIDE: 'hide_webview',
    HIDE_ALL: 'hide_all_webviews',
    CLOSE: 'close_webview',
    CLOSE_ALL: 'close_all_webviews',
  },
  ACTIONS: { REFRESH: 'refresh' },
  DISPLAY_MODE: { UPDATE: 'update_display_mode' },
  SAVE_ANSWERS: { TEXTUAL: 'save_textual_answer_stream' },
  BATTERY: {
    HAS_BATTERY: battery('has_battery'),
    START_BATTERY_MONITORING: battery('start_battery_monitoring'),
  },
  LOGGER: {
    SEND_INFO: 'send_info',
    SEND_WARN: 'send_warn',
    SEND_ERROR: 'send_error',
    SEND_DEBUG: 'send_debug',
    SEND_TRACE: 'send_trace',
    INSERT_METADATA: 'insert_metadata',
    CLEAR_METADATA: 'clear_metadata',
    DROP_GUARDS: 'drop_guards',
    STREAM_LOGS: 'stream_logs',
  },
  SECURITY: {
    ROLLBACK_FROM_RECOVERY_LOG: 'rollback_from_recovery_log',
    OPEN_ACCESSIBILITY: lockdownLite('open_accessibility'),
    OPEN_AUTOMATION: lockdownLite('open_automation'),
  },
  CLIPBOARD: { SET: lockdownLite('set_clipboard_text'), CLEAR: lockdownLite('clear_clipboard') },
  REGION: { SET_SERVER_URI: 'set_server_uri' },
  LOCKDOWN: {
    START: lockdownLite('run_all'),
    STOP: lockdownLite('stop_all'),
    ROLLBACK: lockdownLite('rollback'),
    QUERY_WINDOWS_SERVICE_STATUS: lockdownLite('query_windows_service_status'),
  },
  IO: {
    START_ENDPOINT_MONITORING: io('start_endpoint_monitoring'),
    STOP_ENDPOINT_MONITORING: io('stop_endpoint_monitoring'),
    READ_TO_QZE: io('read_to_qze'),
    READ_TO_BASE64: io('read_to_base64'),
    WRITE: io('write'),
  },
  UPDATER: {
    CHECK: 'check_update',
    AUTOUPDATE: 'autoupdate',
    DOWNLOAD: 'download_update',
    INSTALL: 'install_update',
    EXIT: 'exit',
    RESTART: 'restart',
    CHECK_VERSION_DEPRECATION: 'check_version_deprecation',
  },
  SETTINGS: { SECRET: 'get_settings_secret' },
  KEYBOARD_LAYOUT: {
    GET: keyboardLayout('get_keyboard_layouts'),
    SET: keyboardLayout('set_keyboard_layout'),
  },
} as const;

export const NATIVE_EVENTS = {
  CHECK_PERMISSION: { ACCESSIBILITY: 'accessibility_check', AUTOMATION: 'automation_check' },
  LOCKDOWN: { STARTED: 'lockdown_started', STOPPED: 'lockdown_stopped' },
  ERROR: { CRITICAL: 'critical_lockdown_error', ACTION_REQUIRED: 'action_required_error', ABORT: 'abort' },
  BATTERY: { LEVEL: 'battery_level' },
  DISK: { LISTEN: 'available_disks' },
  NETWORK: { PING: 'network_ping' },
} as const;

// The shell's own event for launches through a URL while the application runs.
export const DEEP_LINK_EVENT = 'deep-link://new-url';

// File name patterns of the removable-disk reads (regular expressions, sent as texts).
export const EXAM_FILE_PATTERN = '\\.qze$';
export const AUDIO_FILE_PATTERN = '\\.(mp3|wav|wave)$';

// Payloads of the events, as the native side sends them.
export interface BatteryLevel {
  level: number;
  charging: boolean;
}
export type NetworkPing = { event: 'success'; data: { latency_ms: number } } | { event: 'failure' };
export type AvailableDisks = Record<string, string>;
export interface DownloadEvent {
  event: 'Started' | 'Progress' | 'Finished';
  data?: unknown;
}
export interface UpdateMeta {
  version: string;
  url: string;
  signature: string;
  notes: string;
  pubDate: string;
  format: string;
}
export interface AuthenticatedUpdateMeta {
  updateMeta: UpdateMeta;
  token: string;
}
