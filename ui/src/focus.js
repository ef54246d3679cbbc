// Keeping the keyboard's place. The page is redrawn from its state, so the
// element that held focus may be replaced or hidden by a redraw; focus then
// moves to the same control drawn anew, or to the same conversation's row
// when there is one, else to the given fallback (the question field),
// never to the page's body.

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), details > summary:first-of-type, [tabindex]:not([tabindex="-1"])';

// Laid out, and not hidden away (the closed drawer keeps its place in
// the layout but is invisible).
function isShown(element) {
  return element.isConnected && !element.closest('[hidden], [inert]') && element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility !== 'hidden';
}

// The focusable elements inside container that can be reached now.
export function focusableIn(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter(isShown);
}

// Call with the element that had focus before a redraw. A control drawn
// anew with the same data-focus name takes the focus back.
export function rescueFocus(before, fallback) {
  if (!before || before === document.body || isShown(before)) return;
  if (document.querySelector('dialog[open]')) return;
  const name = before.getAttribute('data-focus');
  const same = name ? document.querySelector(`[data-focus="${CSS.escape(name)}"]`) : null;
  if (same && isShown(same)) {
    same.focus();
    return;
  }
  const id = before.closest('[data-id]')?.getAttribute('data-id');
  const row = id ? document.querySelector(`.conversation-open[data-id="${CSS.escape(id)}"]`) : null;
  (row && isShown(row) ? row : fallback).focus();
}

// Keeps Tab and Shift+Tab inside container; returns true when it moved focus.
export function trapTab(container, event) {
  if (event.key !== 'Tab') return false;
  const items = focusableIn(container);
  if (items.length === 0) return false;
  const first = items[0];
  const last = items.at(-1);
  const inside = container.contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    first.focus();
  } else {
    return false;
  }
  event.preventDefault();
  return true;
}
