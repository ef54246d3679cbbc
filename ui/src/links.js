// Every link click in the page is handled here: the web view itself never
// navigates. Where a link leads is shown while it is pointed at or
// focused; links in answers and in the reference open only after the user
// confirms in a dialog that names the site or the mail address (see
// link_guard.js). Links the interface
// makes itself, to its built-in sources, carry data-builtin and open at
// once; an answer cannot carry it, since its markup keeps no data
// attributes.
import { invoke } from './channel.js';
import { el } from './dom.js';
import { openDialog } from './dialogs.js';
import { linkPolicy } from './link_guard.js';

// The build replaces __ARDIMON_SITE_HOST__ with the product site's host.
const SITE_HOST = __ARDIMON_SITE_HOST__;

const REFUSED = 'Эту ссылку нельзя открыть: такие адреса не открываются.';

function openFailure(error) {
  return error.message === 'URL не разрешён' ? REFUSED : 'Не удалось открыть ссылку в браузере.';
}

function askToWrite(mail) {
  return openDialog({
    title: 'Написать письмо?',
    className: 'link-dialog',
    body: (finish) => el('div', { className: 'dialog-body' },
      el('p', { textContent: 'Ссылка открывает почтовую программу, чтобы написать письмо на адрес' }),
      el('p', { className: 'link-domain', textContent: mail }),
      el('p', { className: 'field-hint', textContent: 'Если адрес вам незнаком, не отправляйте на него личные данные.' }),
      el('div', { className: 'dialog-actions' },
        el('button', { type: 'button', className: 'button', textContent: 'Отмена', onclick: () => finish(false) }),
        el('button', { type: 'button', className: 'button primary', textContent: 'Написать письмо',
          onclick: () => finish(true) }))),
  });
}

function askToOpen(url, { host, misnamed, mail }) {
  if (mail) return askToWrite(mail);
  return openDialog({
    title: 'Открыть сайт?',
    className: 'link-dialog',
    body: (finish) => el('div', { className: 'dialog-body' },
      el('p', { textContent: 'Ссылка ведёт на сайт' }),
      el('p', { className: 'link-domain', textContent: host }),
      misnamed ? el('p', { className: 'notice warning link-warning',
        textContent: `Осторожно: в тексте ссылки написано «${misnamed}», а ведёт она на другой сайт — ${host}. Так часто выглядят поддельные сайты.` }) : null,
      el('p', { className: 'field-hint' }, 'Полный адрес: ', el('span', { className: 'link-address', textContent: url })),
      el('p', { className: 'field-hint', textContent: 'Сайт откроется в браузере. Не вводите там пароли и данные карт, если не уверены в адресе.' }),
      el('div', { className: 'dialog-actions' },
        el('button', { type: 'button', className: 'button', textContent: 'Отмена', onclick: () => finish(false) }),
        el('button', { type: 'button', className: 'button primary', textContent: 'Открыть сайт',
          onclick: () => finish(true) }))),
  });
}

async function follow(link, report) {
  const written = link.getAttribute('href');
  if (!written) return;
  // The link is judged as written (a relative link would otherwise turn into
  // one to this page's own server); what is handed on is the browser's
  // parsed form, which carries no line breaks or other control characters
  // for the system's opener to misread.
  const policy = link.hasAttribute('data-builtin') ? { action: 'open', command: 'open_url' }
    : linkPolicy(written, link.textContent, SITE_HOST);
  if (policy.action === 'refuse') {
    report(REFUSED);
    return;
  }
  const url = link.href;
  if (policy.action === 'ask' && !(await askToOpen(url, policy))) return;
  invoke(policy.command, { url }).catch((error) => report(openFailure(error), error.message));
}

// The line at the window's foot that shows a link's real address.
function addressPreview(root) {
  const preview = el('div', { className: 'link-preview', id: 'link-preview', hidden: true });
  const show = (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    // The parsed form, as it would be opened: its host in lower case shows
    // a capital I passed off as an l.
    preview.textContent = link.href.replace(/^mailto:/i, '');
    preview.hidden = false;
  };
  const hide = (event) => {
    if (event.target instanceof Element && event.target.closest('a[href]')) preview.hidden = true;
  };
  root.addEventListener('mouseover', show);
  root.addEventListener('focusin', show);
  root.addEventListener('mouseout', hide);
  root.addEventListener('focusout', hide);
  return preview;
}

// Installs the click handler on root; report(text, detail) shows a refusal
// or failure. Returns the address preview element for the page to place.
export function routeLinkClicks(root, report) {
  root.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link) return;
    event.preventDefault();
    follow(link, report);
  });
  return addressPreview(root);
}
