// The conversations document: the interface's own format, versioned so a
// later release can recognise and convert it.
//
// { "version": 1, "conversations": [ { "id", "title", "createdAt",
//   "updatedAt", "assistantId"?, "messages": [ { "role", "content",
//   "stopped"?, "versions"?, "shown"? } ] } ] }   (times are milliseconds
//   since 1970; answer versions are described in answer_versions.js)
import { readAnswerMessage } from './answer_versions.js';

export const DOCUMENT_VERSION = 1;
const ASSISTANTS = new Set(['finance', 'tax', 'gov']);
const TITLE_LENGTH = 60;

function isMessage(value) {
  return value && (value.role === 'user' || value.role === 'assistant') &&
    typeof value.content === 'string';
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
    messages: value.messages.map((m) => (m.role === 'assistant'
      ? { role: m.role, ...readAnswerMessage(m) } : { role: m.role, content: m.content })),
  };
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
