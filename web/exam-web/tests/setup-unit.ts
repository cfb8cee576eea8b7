// Unit tests run against the fake native side; the shell's module installs the bridge over it
// when it is first imported.
import { installFakeBridge } from './fake-bridge';

installFakeBridge();
