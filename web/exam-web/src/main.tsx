// The entry point: the state store, the UI texts and the application version come first; only
// then is the application rendered, with a spinner until then.

import './styles/global.css';
import { createRoot } from 'react-dom/client';
import { Provider } from 'react-redux';
import { getVersion } from './native/bridge';
import { errorMessage } from './native/errors';
import { initI18n } from './i18n';
import { createStore, type RootState } from './store';
import { versionRead } from './store/app';
import { App } from './app/App';
import { Spinner } from './app/Spinner';
import { bindWebViews } from './native/webview';

// Browser tests start the page with a state of their own; the application never sets it.
interface TestHooks {
  state?: Partial<RootState>;
}
const testHooks = (globalThis as { __VK_TEST_HOOKS__?: TestHooks }).__VK_TEST_HOOKS__;

async function main() {
  const root = createRoot(document.getElementById('root')!);
  root.render(<Spinner />);
  const store = createStore(testHooks?.state);
  bindWebViews(store.dispatch);
  await initI18n();
  try {
    store.dispatch(versionRead(await getVersion()));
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
