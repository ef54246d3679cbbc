// Copying answers: a letter pasted from an answer should read as text, not
// as Markdown, so the clipboard gets both plain text and HTML made from the
// rendered answer; code blocks get a copy button of their own.
import { el } from './dom.js';

const BLOCKS = new Set(['P', 'PRE', 'BLOCKQUOTE', 'UL', 'OL', 'TABLE', 'H1', 'H2', 'H3', 'H4', 'H5',
  'H6', 'HR', 'DIV']);

function inlineText(node) {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (node.nodeType !== Node.ELEMENT_NODE) return '';
  if (node.tagName === 'BR') return '\n';
  if (node.tagName === 'BUTTON') return '';
  const text = [...node.childNodes].map(inlineText).join('');
  if (node.tagName === 'A') {
    const href = node.getAttribute('href');
    const address = href?.replace(/^mailto:/i, '');
    if (href && address !== text.trim()) return `${text} (${address})`;
  }
  return text;
}

function listText(list, depth) {
  const ordered = list.tagName === 'OL';
  let number = Number(list.getAttribute('start')) || 1;
  return [...list.children].filter((item) => item.tagName === 'LI').map((item) => {
    const marker = ordered ? `${number++}. ` : '• ';
    const own = [...item.childNodes].filter((child) => !['UL', 'OL'].includes(child.tagName));
    const nested = [...item.children].filter((child) => ['UL', 'OL'].includes(child.tagName));
    const line = `${'  '.repeat(depth)}${marker}${blocksText(own).replace(/\n+/g, ' ').trim()}`;
    return [line, ...nested.map((child) => listText(child, depth + 1))].join('\n');
  }).join('\n');
}

function tableText(table) {
  return [...table.querySelectorAll('tr')].map((row) =>
    [...row.children].map((cell) => inlineText(cell).trim()).join('\t')).join('\n');
}

function blockText(node) {
  switch (node.tagName) {
    case 'UL': case 'OL': return listText(node, 0);
    case 'TABLE': return tableText(node);
    case 'HR': return '—';
    case 'PRE': return node.querySelector('code')?.textContent.replace(/\n$/, '') ?? node.textContent;
    case 'BLOCKQUOTE': case 'DIV': return blocksText([...node.childNodes]);
    default: return inlineText(node).trim();
  }
}

// Block children become paragraphs separated by an empty line; runs of
// inline children between them are joined as one paragraph.
function blocksText(nodes) {
  const parts = [];
  let inline = '';
  const flush = () => {
    if (inline.trim()) parts.push(inline.trim());
    inline = '';
  };
  for (const node of nodes) {
    if (node.nodeType === Node.ELEMENT_NODE && BLOCKS.has(node.tagName)) {
      flush();
      const text = blockText(node);
      if (text) parts.push(text);
    } else {
      inline += inlineText(node);
    }
  }
  flush();
  return parts.join('\n\n');
}

// The rendered answer as text a letter can take: lists keep their
// numbers, tables become tab-separated rows, links show their address.
export function plainTextOf(root) {
  return blocksText([...root.childNodes]);
}

// The rendered answer as HTML without the page's own controls.
export function htmlOf(root) {
  const copy = root.cloneNode(true);
  copy.querySelectorAll('button').forEach((button) => button.remove());
  const holder = document.createElement('div');
  holder.append(copy);
  return holder.innerHTML;
}

// Puts text and, when given, HTML on the clipboard. Resolves true when done.
export async function copyToClipboard({ text, html }) {
  try {
    const items = { 'text/plain': new Blob([text], { type: 'text/plain' }) };
    if (html) items['text/html'] = new Blob([html], { type: 'text/html' });
    await navigator.clipboard.write([new ClipboardItem(items)]);
    return true;
  } catch {
    // Some web views refuse the asynchronous clipboard; a copy command
    // whose event carries both formats still works there.
    const fill = (event) => {
      event.clipboardData.setData('text/plain', text);
      if (html) event.clipboardData.setData('text/html', html);
      event.preventDefault();
    };
    document.addEventListener('copy', fill, { once: true });
    const done = document.execCommand('copy');
    document.removeEventListener('copy', fill);
    return done;
  }
}

// Wraps every code block of a rendered answer with a copy button, and makes
// the block reachable by keyboard, since a wide one scrolls sideways.
// Wide tables get the same scrolling frame.
export function decorateBlocks(root, report) {
  for (const pre of root.querySelectorAll('pre')) {
    pre.tabIndex = 0;
    pre.setAttribute('aria-label', 'Код');
    const button = el('button', { type: 'button', className: 'small-button code-copy', textContent: 'Копировать код',
      onclick: async () => {
        report(await copyToClipboard({ text: blockText(pre) }) ? 'Код скопирован' : 'Не удалось скопировать код');
      } });
    const frame = el('div', { className: 'code-block' });
    pre.replaceWith(frame);
    frame.append(button, pre);
  }
  for (const table of root.querySelectorAll('table')) {
    const frame = el('div', { className: 'table-scroll', tabIndex: 0, role: 'group', 'aria-label': 'Таблица' });
    table.replaceWith(frame);
    frame.append(table);
  }
  return root;
}
