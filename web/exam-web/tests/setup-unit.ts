// Unit tests run against the fake native side; the shell's module installs the bridge over it
// when it is first imported. The UI texts are loaded as the entry point loads them.
import { installFakeBridge } from './fake-bridge';
import { initI18n } from '../src/i18n';

installFakeBridge();
await initI18n();
