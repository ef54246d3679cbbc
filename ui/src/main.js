// Entry point of the interface: starts the application once the page is parsed.
import { startApp } from './app.js';

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', startApp);
} else {
  startApp();
}
