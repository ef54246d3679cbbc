// The conversation list as a drawer in narrow windows: the ☰ button opens
// it over the chat, focus moves into it and stays there, the chat behind it
// is inert, and Esc, the scrim or choosing a conversation closes it. In wide
// windows the list is always shown and none of this applies.
import { focusableIn, trapTab } from './focus.js';

const NARROW = '(max-width: 820px)';

export function createDrawer({ app, sidebar, behind, toggle }) {
  const narrow = window.matchMedia(NARROW);
  const isOpen = () => app.classList.contains('sidebar-open');

  function label(open) {
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    toggle.setAttribute('aria-label', open ? 'Скрыть беседы' : 'Показать беседы');
  }

  function open() {
    if (!narrow.matches) return;
    app.classList.add('sidebar-open');
    for (const element of behind) element.inert = true;
    label(true);
    const current = sidebar.querySelector('.conversation-open[aria-current="true"]');
    (current ?? focusableIn(sidebar)[0])?.focus();
  }

  // returnFocus: give focus back to the ☰ button (Esc, the scrim).
  function close({ returnFocus = false } = {}) {
    const wasOpen = isOpen();
    app.classList.remove('sidebar-open');
    for (const element of behind) element.inert = false;
    label(false);
    if (wasOpen && returnFocus) toggle.focus();
  }

  sidebar.addEventListener('keydown', (event) => {
    if (!isOpen() || document.querySelector('dialog[open]')) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close({ returnFocus: true });
      return;
    }
    trapTab(sidebar, event);
  });
  narrow.addEventListener('change', () => { if (!narrow.matches) close(); });
  label(false);
  return { open, close, toggle: () => (isOpen() ? close({ returnFocus: true }) : open()), isOpen };
}
