// The versions of one answer. "Ответить заново" adds a version instead of
// replacing the answer; the user switches between them under the answer.
// The message keeps the shown version's fields (`content`, `stopped` and
// whatever else an answer carries) as its own, so the conversation sent to
// the model is always the one on the screen. In the conversations document
// a message with more than one version also holds
//   "versions": [ { "content", "stopped"?, ... }, ... ], "shown": index
// where each version holds the fields the message has when it is shown.

// The message's own keys; every other key belongs to the shown version.
const MESSAGE_KEYS = new Set(['role', 'versions', 'shown']);

function versionOf(message) {
  const version = {};
  for (const [key, value] of Object.entries(message)) {
    if (!MESSAGE_KEYS.has(key) && !(key === 'stopped' && !value)) version[key] = value;
  }
  return version;
}

export function versionsOf(message) {
  return Array.isArray(message.versions) ? message.versions : [versionOf(message)];
}

export function shownIndex(message) {
  return Array.isArray(message.versions) ? message.shown : 0;
}

function show(message, versions, index) {
  for (const key of Object.keys(message)) if (!MESSAGE_KEYS.has(key)) delete message[key];
  Object.assign(message, versions[index], { versions, shown: index });
}

// Adds a new answer (its fields, as for a message) and shows it.
export function addVersion(message, answer) {
  const versions = [...versionsOf(message), versionOf(answer)];
  show(message, versions, versions.length - 1);
}

// Shows version `index`; false when there is no such version.
export function showVersion(message, index) {
  const versions = versionsOf(message);
  if (!Number.isInteger(index) || index < 0 || index >= versions.length || versions.length < 2) return false;
  show(message, versions, index);
  return true;
}

// The stored answer as the interface keeps it. readVersion(value) gives
// one version's fields as read from the document, or null when they do not
// read back. Versions that do not all read back cleanly are left out and
// the message keeps its shown fields.
export function readAnswerMessage(value, readVersion) {
  const message = readVersion(value);
  if (!message) return null;
  const { versions, shown } = value;
  if (!Array.isArray(versions) || versions.length < 2 || !Number.isInteger(shown) ||
      shown < 0 || shown >= versions.length) return message;
  const read = versions.map((version) => (version && typeof version === 'object' ? readVersion(version) : null));
  if (read.every(Boolean)) show(message, read, shown);
  return message;
}
