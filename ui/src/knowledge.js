// The built-in reference as the interface sees it: the list of documents
// (read once), a document's sections, and search across them. Everything
// here works without the model.
import { invoke, on } from './channel.js';

let documentsPromise = null;
// Document id → its sections' warnings, [notice or null], once read.
const noticesRead = new Map();
const noticesReading = new Map();

// An updated reference may rename sections and date them anew: the list
// and the warnings are read again.
on('knowledge-updated', () => {
  documentsPromise = null;
  noticesRead.clear();
  noticesReading.clear();
});

// [{ id, title, sections: [heading], keys: [key] }], read once; a failed
// read is retried on the next call. keys[i] names sections[i] in a way
// that survives an updated reference moving it.
export function knowledgeDocuments() {
  documentsPromise ??= invoke('list_knowledge_documents').catch((error) => {
    documentsPromise = null;
    throw error;
  });
  return documentsPromise;
}

// The document's title, or a neutral name while the list is unknown.
export async function documentTitle(id) {
  const documents = await knowledgeDocuments().catch(() => []);
  return documents.find((d) => d.id === id)?.title ?? 'Справочник';
}

// { date }: the day of the reference in use, "21.12.2026" or null.
export function knowledgeEdition() {
  return invoke('get_knowledge_edition');
}

// { title, text, sections: [{ heading, text, notice? }] }
export function readDocument(id) {
  return invoke('read_knowledge_document', { document: id });
}

// The warnings of a document's sections, read once; a failed read is
// retried on the next call.
function documentNotices(id) {
  if (!noticesReading.has(id)) {
    noticesReading.set(id, readDocument(id).then((document) => {
      const notices = (document?.sections ?? []).map((section) =>
        (typeof section?.notice === 'string' && section.notice !== '' ? section.notice : null));
      noticesRead.set(id, notices);
      return notices;
    }).catch(() => {
      noticesReading.delete(id);
      return [];
    }));
  }
  return noticesReading.get(id);
}

// The distinct «могли устареть» warnings of the sections an answer came
// from ([{ document, position }]), in the sources' order: at once when
// every document's warnings are known (known: true), else once read.
export function sourceWarnings(sources) {
  const distinct = (lists) => [...new Set(sources.map((source, i) => lists[i]?.[source.position] ?? null)
    .filter(Boolean))];
  const known = sources.map((source) => noticesRead.get(source.document));
  if (known.every(Boolean)) return { known: true, warnings: distinct(known) };
  return { known: false, warnings: Promise.all(sources.map((source) => documentNotices(source.document))).then(distinct) };
}

// { total, sections: [{ document, heading, text, position, section, notice? }] }:
// every section that matches, best first (the first three are those an
// answer would read); section is the section's key.
export function searchKnowledge(query) {
  return invoke('search_knowledge', { query });
}

// A section's text without its own heading line, which the interface shows
// apart.
export function sectionBody(text) {
  return String(text ?? '').replace(/^#{1,2} [^\n]*\n*/, '');
}

const ASKED_PREFIX = 'Как ещё спрашивают:';

// A section body and its last line of other ways people ask for it
// («Как ещё спрашивают: …»), which the interface shows apart in small type;
// asked is '' when the section has none.
export function splitAsked(body) {
  const text = String(body ?? '').trimEnd();
  const start = text.lastIndexOf('\n') + 1;
  if (!text.startsWith(ASKED_PREFIX, start)) return { body: text, asked: '' };
  return { body: text.slice(0, start).trimEnd(), asked: text.slice(start) };
}
