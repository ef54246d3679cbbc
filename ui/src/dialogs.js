// Modal dialogs built on <dialog>: the browser keeps focus inside, Esc
// closes them, and focus returns to where it was.
import { el } from './dom.js';
import { trapTab } from './focus.js';
import { announce } from './announcer.js';

let counter = 0;

// Opens a dialog around the given body; resolves with whatever finish() was
// called with, or null when the user closes it. mayClose(), when given, is
// asked before the user's own closing (Esc, ×, finish(null)) and keeps the
// dialog open unless it gives true: typed text is not lost by one key.
export function openDialog({ title, body, className = '', mayClose = null }) {
  const headingId = `dialog-title-${++counter}`;
  const dialog = el('dialog', { className: `dialog ${className}`, 'aria-labelledby': headingId });
  const returnFocus = document.activeElement;
  return new Promise((resolve) => {
    let result = null;
    let asking = false;
    const finish = async (value) => {
      if (value === null && mayClose) {
        if (asking) return;
        asking = true;
        const agreed = await mayClose();
        asking = false;
        if (!agreed) return;
      }
      result = value;
      dialog.close();
    };
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus();
      resolve(result);
    });
    const close = el('button', { type: 'button', className: 'icon-button dialog-close',
      'aria-label': 'Закрыть', textContent: '×', onclick: () => finish(null) });
    dialog.append(el('div', { className: 'dialog-head' },
      el('h2', { id: headingId, textContent: title }), close), body(finish));
    dialog.addEventListener('keydown', (event) => {
      // Past its last control Tab would leave for the browser's own frame.
      if (trapTab(dialog, event) || event.key !== 'Escape' || !mayClose) return;
      // Handled here rather than in «cancel», which the browser may skip
      // when a page has kept a dialog open on Esc before.
      event.preventDefault();
      finish(null);
    });
    if (mayClose) {
      dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        finish(null);
      });
    }
    document.body.append(dialog);
    dialog.showModal();
  });
}

// Yes/no question; resolves true only when the user confirms. The keyboard
// starts on the safe button («Отмена» unless cancel names it otherwise), so
// an Enter pressed by habit changes nothing.
export async function confirmDialog({ title, text, confirm, cancel = 'Отмена', danger = false }) {
  const answer = await openDialog({
    title,
    body: (finish) => el('div', { className: 'dialog-body' },
      el('p', { textContent: text }),
      el('div', { className: 'dialog-actions' },
        el('button', { type: 'button', className: 'button', textContent: cancel, autofocus: true,
          onclick: () => finish(false) }),
        el('button', { type: 'button', className: danger ? 'button danger' : 'button primary',
          textContent: confirm, onclick: () => finish(true) }))),
  });
  return answer === true;
}

// One line of text; resolves with the trimmed text, or null when cancelled.
// empty, when given, is said under the field when it is left blank.
export function promptDialog({ title, label, value, confirm, empty = null }) {
  return openDialog({
    title,
    body: (finish) => {
      const input = el('input', { type: 'text', className: 'text-input', value, maxLength: 200,
        autocomplete: 'off', id: `prompt-input-${counter}` });
      const error = el('p', { className: 'field-error', id: `prompt-error-${counter}`, hidden: true });
      const complain = (text) => {
        error.textContent = text;
        error.hidden = !text;
        if (text) {
          input.setAttribute('aria-invalid', 'true');
          input.setAttribute('aria-describedby', error.id);
        } else {
          input.removeAttribute('aria-invalid');
          input.removeAttribute('aria-describedby');
        }
      };
      input.addEventListener('input', () => complain(''));
      const form = el('form', { className: 'dialog-body', onsubmit: (event) => {
        event.preventDefault();
        const text = input.value.trim();
        if (text) finish(text);
        else if (empty) {
          complain(empty);
          announce(empty);
          input.focus();
        }
      } },
      el('label', { className: 'field-label', for: input.id, textContent: label }), input, error,
      el('div', { className: 'dialog-actions' },
        el('button', { type: 'button', className: 'button', textContent: 'Отмена',
          onclick: () => finish(null) }),
        el('button', { type: 'submit', className: 'button primary', textContent: confirm })));
      queueMicrotask(() => input.select());
      return form;
    },
  });
}
