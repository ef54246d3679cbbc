// The page's one live region. Everything a screen reader should hear goes
// through here, so redrawing the page never repeats an announcement: only
// these calls speak, and a state is spoken only when its text changes.
import { el } from './dom.js';

// Screen readers read a text again only when it arrives as a new node, so
// the region is emptied first and filled a moment later.
const REFILL_MS = 50;

let region = null;
let timer = 0;
const lastByTopic = new Map();

// The region's element; the page places it once.
export function createAnnouncer() {
  region = el('div', { className: 'sr-only', role: 'status', 'aria-live': 'polite',
    'aria-atomic': 'true', id: 'announcer' });
  return region;
}

// Speaks an event, such as a finished answer, every time it happens.
export function announce(text) {
  if (!region || !text) return;
  clearTimeout(timer);
  region.textContent = '';
  timer = setTimeout(() => { region.textContent = text; }, REFILL_MS);
}

// Speaks the state of one topic (the model, the download) only when its
// text differs from what was last said about that topic.
export function announceState(topic, text) {
  if (lastByTopic.get(topic) === text) return;
  lastByTopic.set(topic, text);
  announce(text);
}
