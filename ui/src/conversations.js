// The conversations document: the interface's own format, versioned so a
// later release can recognise and convert it.
//
// { "version": 1, "conversations": [ { "id", "title", "createdAt",
//   "updatedAt", "assistantId"?, "trimmed"?, "messages": [ { "role",
//   "content", "stopped"?, "interrupted"?, "sources"?, "versions"?, "shown"?,
//   "reference"? } ] } ] }
//   (times are milliseconds since 1970; answer versions are described in
//   answer_versions.js). "stopped": the user stopped the answer;
//   "interrupted": it was cut (the model was replaced, the window closed).
//   On a question they say that its answer ended so before it began.
//   "sources" are the sections an answer's prompt used; "reference" marks an
//   answer made from the reference alone (its cards), never sent to the
//   model. "trimmed": the conversation grew longer than the model can read,
//   so its earliest messages are left out. Earlier files kept that as a
//   message with "note": "trimmed"; it is read into "trimmed".
import { readAnswerMessage } from './answer_versions.js';
import { isCard, isSource, pickCard, pickSource } from './sources.js';

export const DOCUMENT_VERSION = 1;
const ASSISTANTS = new Set(['finance', 'tax', 'gov']);
const TITLE_LENGTH = 60;

function isMessage(value) {
  return value && (value.role === 'user' || value.role === 'assistant') &&
    typeof value.content === 'string';
}

// The fields of one answer, or of one of its versions.
function readAnswer(value) {
  if (typeof value.content !== 'string') return null;
  const answer = { content: value.content };
  if (value.interrupted === true) answer.interrupted = true;
  else if (value.stopped) answer.stopped = true;
  if (Array.isArray(value.sources) && value.sources.length && value.sources.every(isSource)) {
    answer.sources = value.sources.map(pickSource);
  }
  return answer;
}

// The keys this version knows, each kept only when well formed.
function readMessage(m) {
  if (m.role !== 'assistant') {
    const question = { role: m.role, content: m.content };
    if (m.interrupted === true) question.interrupted = true;
    else if (m.stopped === true) question.stopped = true;
    return question;
  }
  const message = { role: m.role, ...readAnswerMessage(m, readAnswer) };
  if (Array.isArray(m.reference) && m.reference.every(isCard)) message.reference = m.reference.map(pickCard);
  return message;
}

// Whether a message is a turn of the conversation with the model.
export function isModelTurn(message) {
  return !message.reference;
}

function isTrimmedNote(message) {
  return message.role === 'assistant' && message.note === 'trimmed';
}

function readConversation(value) {
  if (!value || typeof value.id !== 'string' || typeof value.title !== 'string') return null;
  if (!Number.isFinite(value.createdAt) || !Number.isFinite(value.updatedAt)) return null;
  if (!Array.isArray(value.messages) || !value.messages.every(isMessage)) return null;
  const conversation = {
    id: value.id,
    title: value.title,
    createdAt: value.createdAt,
    updatedAt: value.updatedAt,
    messages: value.messages.filter((m) => !isTrimmedNote(m)).map(readMessage),
  };
  if (value.trimmed === true || value.messages.some(isTrimmedNote)) conversation.trimmed = true;
  if (ASSISTANTS.has(value.assistantId)) conversation.assistantId = value.assistantId;
  return conversation;
}

// Reads the stored text. An empty text is an empty list; anything that is
// not this format is reported, so the caller can keep it untouched.
export function parseConversations(text) {
  if (text === '') return { conversations: [] };
  let document;
  try {
    document = JSON.parse(text);
  } catch {
    return { error: 'файл бесед повреждён' };
  }
  if (!document || document.version !== DOCUMENT_VERSION || !Array.isArray(document.conversations)) {
    return { error: 'файл бесед записан в неизвестном формате' };
  }
  const conversations = document.conversations.map(readConversation);
  if (conversations.some((c) => c === null)) return { error: 'файл бесед повреждён' };
  return { conversations };
}

export function serializeConversations(conversations) {
  return JSON.stringify({ version: DOCUMENT_VERSION, conversations });
}

export function titleFrom(question) {
  const line = question.replace(/\s+/g, ' ').trim();
  if (line.length <= TITLE_LENGTH) return line || 'Новая беседа';
  return `${line.slice(0, TITLE_LENGTH - 1).trimEnd()}…`;
}

export function newConversationId() {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `c${Date.now().toString(36)}${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// Newest first; a query matches the title or any message, ignoring case.
export function listConversations(conversations, query) {
  const needle = query.trim().toLocaleLowerCase('ru');
  const matches = (c) => !needle || c.title.toLocaleLowerCase('ru').includes(needle) ||
    c.messages.some((m) => m.content.toLocaleLowerCase('ru').includes(needle));
  return conversations.filter(matches).sort((a, b) => b.updatedAt - a.updatedAt);
}
