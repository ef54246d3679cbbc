// Every link click in the page is handled here: the web view itself never
// navigates. Links to the product's site and mail links go through
// open_url; other web and mail links through open_external_url; anything
// else is refused without asking the backend.
import { invoke } from './channel.js';

// The build replaces __ARDIMON_SITE_HOST__ with the product site's host.
const SITE_PREFIXES = [`https://${__ARDIMON_SITE_HOST__}/`, `https://www.${__ARDIMON_SITE_HOST__}/`, 'mailto:'];
const EXTERNAL_SCHEMES = /^(?:https?:\/\/|mailto:)/i;

// The command that may open url, or null when no command would.
export function commandForLink(url) {
  if (SITE_PREFIXES.some((prefix) => url.startsWith(prefix))) return 'open_url';
  if (EXTERNAL_SCHEMES.test(url)) return 'open_external_url';
  return null;
}

// Installs the click handler on root; report(text) shows a refusal or failure.
export function routeLinkClicks(root, report) {
  root.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link) return;
    event.preventDefault();
    const written = link.getAttribute('href');
    if (!written) return;
    // The scheme is judged as written (a relative link would otherwise turn
    // into one to this page's own server); what is handed on is the
    // browser's parsed form, which carries no line breaks or other control
    // characters for the system's opener to misread.
    const url = commandForLink(written) ? link.href : written;
    const command = commandForLink(url);
    if (!command) {
      report('Эту ссылку нельзя открыть: URL не разрешён');
      return;
    }
    invoke(command, { url }).catch((error) => report(`Ссылка не открыта: ${error.message}`));
  });
}
