// The page's one live region. Everything a screen reader should hear goes
// through here, so redrawing the page never repeats an announcement: only
// these calls speak, and a state is spoken only when its text changes.
import { el } from './dom.js';

// Screen readers read a text again only when it arrives as a new node, so
// the region is emptied first and filled a moment later.
const REFILL_MS = 50;

// An event said is kept this long before the next text replaces it.
const EVENT_HOLD_MS = 250;

let region = null;
let timer = 0;
// Texts still to be said, in order: { text, isEvent }. A state not yet said
// gives way to a newer state; an event (an answer cut, a download done) is
// never silenced by a state that follows it at once.
let queue = [];
const lastByTopic = new Map();

function refill() {
  const next = queue.shift();
  region.textContent = next.text;
  timer = queue.length ? setTimeout(clearThenRefill, next.isEvent ? EVENT_HOLD_MS : 0) : 0;
}

function clearThenRefill() {
  region.textContent = '';
  timer = setTimeout(refill, REFILL_MS);
}

function speak(text, isEvent) {
  if (!region || !text) return;
  if (!isEvent) queue = queue.filter((item) => item.isEvent);
  queue.push({ text, isEvent });
  if (!timer) clearThenRefill();
}

// The region's element; the page places it once.
export function createAnnouncer() {
  region = el('div', { className: 'sr-only', role: 'status', 'aria-live': 'polite',
    'aria-atomic': 'true', id: 'announcer' });
  return region;
}

// Speaks an event, such as a finished answer, every time it happens.
export function announce(text) {
  speak(text, true);
}

// Speaks the state of one topic (the model, the download) only when its
// text differs from what was last said about that topic.
export function announceState(topic, text) {
  if (lastByTopic.get(topic) === text) return;
  lastByTopic.set(topic, text);
  speak(text, false);
}
