// Which section of the reference in use an answer's source names, found
// from the list of documents alone (no page, no channel).

// Where a source's section is in the reference in use: { document,
// position }, or null when the reference no longer has it. A source keeps
// its section's key; one saved before keys were kept is found by its place
// when the heading there is still its own; either, else, by its heading
// anywhere (a renamed document file changes every key).
export function findSection(documents, source) {
  const at = (document, position) => ({ document, position });
  for (const d of documents) {
    const position = source.section === undefined ? -1 : (d.keys ?? []).indexOf(source.section);
    if (position >= 0) return at(d.id, position);
  }
  const same = source.section === undefined ? documents.find((d) => d.id === source.document) : undefined;
  if (same?.sections[source.position] === source.heading) return at(same.id, source.position);
  for (const d of documents) {
    const position = d.sections.indexOf(source.heading);
    if (position >= 0) return at(d.id, position);
  }
  return null;
}
