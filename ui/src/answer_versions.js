// The versions of one answer. "Ответить заново" adds a version instead of
// replacing the answer; the user switches between them under the answer.
// The message keeps the shown version in `content` (and `stopped`), so the
// conversation sent to the model is always the one on the screen. In the
// conversations document a message with more than one version also holds
//   "versions": [ { "content", "stopped"? }, ... ], "shown": index

const versionOf = ({ content, stopped }) => (stopped ? { content, stopped: true } : { content });

export function versionsOf(message) {
  return Array.isArray(message.versions) ? message.versions : [versionOf(message)];
}

export function shownIndex(message) {
  return Array.isArray(message.versions) ? message.shown : 0;
}

function show(message, versions, index) {
  message.versions = versions;
  message.shown = index;
  message.content = versions[index].content;
  if (versions[index].stopped) message.stopped = true;
  else delete message.stopped;
}

// Adds a new answer to the message and shows it.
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

const isVersion = (value) => value && typeof value.content === 'string' &&
  (value.stopped === undefined || typeof value.stopped === 'boolean');

// The stored message as the interface keeps it. Versions that do not read
// back cleanly are left out and the message keeps its shown text.
export function readAnswerMessage(value) {
  const message = versionOf(value);
  const { versions, shown } = value;
  if (Array.isArray(versions) && versions.length >= 2 && versions.every(isVersion) &&
      Number.isInteger(shown) && shown >= 0 && shown < versions.length) {
    show(message, versions.map(versionOf), shown);
  }
  return message;
}
