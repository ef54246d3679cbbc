// Turns an answer's Markdown into safe DOM nodes.
//
// The model's text is untrusted: raw HTML in it is shown as text rather than
// interpreted, and the produced markup then passes DOMPurify, which keeps
// only plain formatting and links with http, https or mailto addresses.
// Links never navigate the page; links.js handles their clicks.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html({ text }) {
      return escapeHtml(text);
    },
    // Pictures would be fetched from elsewhere, which the page never does.
    image({ text }) {
      return escapeHtml(text ?? '');
    },
  },
});

const purifier = DOMPurify(window);
purifier.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.removeAttribute('target');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

const PURIFY_OPTIONS = {
  ALLOWED_TAGS: ['p', 'br', 'strong', 'em', 'b', 'i', 'del', 's', 'code', 'pre', 'blockquote', 'ul',
    'ol', 'li', 'a', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'table', 'thead', 'tbody', 'tr', 'th',
    'td', 'span'],
  ALLOWED_ATTR: ['href', 'title', 'start', 'align', 'rel'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  ALLOW_DATA_ATTR: false,
  RETURN_DOM_FRAGMENT: true,
};

// Returns a DocumentFragment with the rendered answer. A link whose
// address was refused keeps its words as plain text, so nothing looks
// clickable that is not; the others are described by the address line
// that links.js shows.
export function renderMarkdown(text) {
  const html = marked.parse(String(text ?? ''), { async: false });
  const fragment = purifier.sanitize(html, PURIFY_OPTIONS);
  for (const link of fragment.querySelectorAll('a')) {
    if (link.hasAttribute('href')) link.setAttribute('aria-describedby', 'link-preview');
    else link.replaceWith(...link.childNodes);
  }
  return fragment;
}
