// The entry point: the state store, the UI texts and the application version come first; only
// then is the application rendered, with a spinner until then. A version the native side does not
// give within LOCAL_STEP_LIMIT_MS is left unknown.

import './styles/global.css';
import { createRoot } from 'react-dom/client';
import { Provider } from 'react-redux';
import { getVersion } from './native/bridge';
import { errorMessage } from './native/errors';
import { failingAfter, LOCAL_STEP_LIMIT_MS } from './native/timeLimit';
import { initI18n } from './i18n';
import { setBackendAddress } from './backend/client';
import { createStore, type RootState } from './store';
import { versionRead } from './store/app';
import { App } from './app/App';
import { Spinner } from './app/Spinner';
import { bindWebViews } from './native/externalLinks';

// Browser tests start the page with a state of their own; the application never sets it.
interface TestHooks {
  state?: Partial<RootState>;
  // The test backend's gRPC-Web address; honoured by the end-to-end test build only.
  backendAddress?: string;
}
const readTestHooks = () => (globalThis as { __VK_TEST_HOOKS__?: TestHooks }).__VK_TEST_HOOKS__;

// The end-to-end test build (mode "e2e") waits until the test, which drives the real application,
// has said where its backend listens. Other builds never wait and never take an address from it.
async function testHooks(): Promise<TestHooks | undefined> {
  if (import.meta.env.MODE !== 'e2e') return readTestHooks();
  while (!readTestHooks()) await new Promise((resolve) => setTimeout(resolve, 20));
  const hooks = readTestHooks()!;
  if (hooks.backendAddress) setBackendAddress(hooks.backendAddress);
  return hooks;
}

async function main() {
  const root = createRoot(document.getElementById('root')!);
  root.render(<Spinner />);
  const hooks = await testHooks();
  const store = createStore(hooks?.state);
  bindWebViews(store.dispatch);
  await initI18n();
  try {
    store.dispatch(versionRead(await failingAfter(getVersion(), LOCAL_STEP_LIMIT_MS, 'the version')));
  } catch (error) {
    console.error(`Could not read the application version: ${errorMessage(error)}`);
  }
  root.render(
    <Provider store={store}>
      <App />
    </Provider>,
  );
}

void main();
