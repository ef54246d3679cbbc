// The built-in reference as the interface sees it: the list of documents
// (read once), a document's sections, and search across them. Everything
// here works without the model.
import { invoke, on } from './channel.js';

let documentsPromise = null;

// An updated reference may rename sections: the list is read again.
on('knowledge-updated', () => { documentsPromise = null; });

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

// [{ document, heading, text, position, section, notice? }], best first;
// section is the section's key.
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
