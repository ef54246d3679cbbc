// The reference's own dates as a reader sees them: the warning of a section
// that may be out of date, and the day of the reference in use.
import { el } from './dom.js';

// «Сведения на 21.12.2026 — могли устареть, проверьте на …» above a
// section, or nothing when the section carries no warning.
export function outdatedNotice(notice) {
  if (typeof notice !== 'string' || notice === '') return null;
  return el('p', { className: 'section-notice', role: 'note', textContent: notice });
}

// «Справочник от 21.12.2026», or nothing while the day is unknown.
export function editionText(edition) {
  return typeof edition?.date === 'string' ? `Справочник от ${edition.date}` : '';
}
