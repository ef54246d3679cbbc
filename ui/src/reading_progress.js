// What the answer bubble says before the first word: the model rewriting the
// question for the search, then reading the question with its passages (the
// "generation-progress" events, the first one with done 0 when reading
// starts), then thinking once it has read all. The percentage shows from the
// first micro-batch read, so a prompt read in one step shows none.

// Percent of the prompt read, 0 to 100.
export function readingPercent({ done, total }) {
  return total > 0 ? Math.floor((done * 100) / total) : 100;
}

// A progress payload the backend sends, or null for anything else.
export function readProgress(payload) {
  const { done, total } = payload ?? {};
  if (!Number.isInteger(done) || !Number.isInteger(total) || done < 0 || total <= 0 || done > total) return null;
  return { done, total };
}

// The waiting text for an answer in progress. `passages` is whether the
// search (with the rewritten question) is over; `reading` the last progress.
// Between the search and the first progress the prompt is being put
// together for reading, so it already counts as reading.
export function waitingText({ modelReady, passages, reading }) {
  if (!modelReady) return 'Модель ещё готовится — ответ начнётся, как только она будет готова.';
  if (!passages) return 'Уточняю вопрос…';
  if (!reading || reading.done === 0) return 'Читаю вопрос и материалы…';
  if (reading.done < reading.total) return `Читаю вопрос и материалы… ${readingPercent(reading)} %`;
  return 'Думаю…';
}

// The quarter of the reading a screen reader last heard, so it hears the
// progress at most every 25 %: the text to say for `reading` when it enters a
// new quarter, else null; the start of reading is shown, not said. Gives
// { text, quarter }.
export function readingAnnouncement(heardQuarter, reading) {
  if (!reading || reading.done === 0 || reading.done >= reading.total) return { text: null, quarter: heardQuarter };
  const quarter = Math.floor((reading.done * 4) / reading.total);
  if (quarter <= heardQuarter) return { text: null, quarter: heardQuarter };
  return { text: `Читаю вопрос и материалы… ${readingPercent(reading)} %`, quarter };
}
