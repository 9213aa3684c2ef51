// The playground page: Monaco's completion, hover and signature-help
// providers and the editor's markers, each answered by the bridge through
// the server's /api/ endpoints. Every module is a tab; saved texts go to the
// bridge as `modules`, unsaved edits as `dirty_files`, and both are kept in
// the browser's local storage across reloads, shared by the pages open.
'use strict';

const DIAGNOSTICS_DELAY_MS = 400;
const CHECK_INTERVAL_MS = 3000;     // server check; also the retry while it is away
const STORE_DELAY_MS = 300;
// A request unanswered this long shows in the status bar.
const WAIT_SHOWN_MS = 300;
// Local storage belongs to the origin, so each port has its own.
const STORE_KEY = 'lsp_bridge.playground.tabs';
const MARKER_OWNER = 'lsp_bridge';
// Monaco's standard token types (comments are 1, regular expressions 3).
const TOKEN_OTHER = 0;
const TOKEN_STRING = 2;

const tabs = new Map();     // module name -> {model, saved, viewState, button, timer, diagnostics}
const byUri = new Map();    // model URI -> module name
let samples = {};
let editor = null;
let current = null;
let unreachable = false;

// The status bar shows the last report, or while an editor request has
// gone unanswered for WAIT_SHOWN_MS, that the page waits for it.
let lastReport = { text: '', isError: false };
const waiting = new Set();      // {name, started} of the editor's requests in flight
let waitTicker = null;

function setStatus(text, isError = false) {
  lastReport = { text, isError };
  renderStatus();
}

function renderStatus() {
  const el = document.getElementById('status');
  const now = performance.now();
  let oldest = null;
  for (const w of waiting) if (!oldest || w.started < oldest.started) oldest = w;
  const shown = oldest && now - oldest.started >= WAIT_SHOWN_MS && !unreachable;
  el.textContent = shown
    ? `Waiting for ${oldest.name}… ${((now - oldest.started) / 1000).toFixed(1)} s`
    : lastReport.text;
  el.classList.toggle('waiting', Boolean(shown));
  el.classList.toggle('error', !shown && lastReport.isError);
}

// Marks an editor request in flight; the function returned ends it.
function beginWait(name) {
  const w = { name, started: performance.now() };
  waiting.add(w);
  waitTicker ??= setInterval(renderStatus, 100);
  return () => {
    waiting.delete(w);
    if (!waiting.size) {
      clearInterval(waitTicker);
      waitTicker = null;
    }
    renderStatus();
  };
}

function plural(n, noun) {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

// A request that has no answer to show: aborted because Monaco cancelled
// it or a newer one replaced it, or skipped by the server (409) for the
// same reason. Nobody is told.
class NoAnswer extends Error {}
// No HTTP answer at all: the server is down, or dropped the connection.
class NoServer extends Error {}

function serverAway() {
  unreachable = true;
  setStatus(`Cannot reach the playground server at ${location.host}; `
            + `retrying every ${CHECK_INTERVAL_MS / 1000} s`, true);
}

// Requests are numbered in the order they are sent: of two for the same tab,
// the server answers the later one (their order of arrival there can swap).
const PAGE_ID = Math.random().toString(36).slice(2, 14) || 'page';
let requestsSent = 0;

async function api(name, body, signal) {
  let resp;
  try {
    resp = await fetch('/api/' + name, {
      method: body === undefined ? 'GET' : 'POST',
      headers: body === undefined ? {} : {
        'Content-Type': 'application/json',
        'X-Request-Order': `${PAGE_ID} ${++requestsSent}`,
      },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (e) {
    throw signal?.aborted ? new NoAnswer() : new NoServer(e.message);
  }
  if (unreachable && name !== 'modules') checkServer();
  if (resp.status === 409) throw new NoAnswer();
  if (!resp.ok) throw new Error(`${name}: ${(await resp.text()).trim()}`);
  try {
    return await resp.json();
  } catch (e) {
    if (signal?.aborted) throw new NoAnswer();
    throw e;
  }
}

// A failed request's message for the status bar; a request that found no
// server has the server checked, which says whether it is away.
function report(e) {
  if (e instanceof NoServer) checkServer();
  else if (!(e instanceof NoAnswer) && !unreachable) setStatus(String(e.message || e), true);
}

// An AbortSignal that follows Monaco's cancellation token.
function abortSignal(token) {
  const controller = new AbortController();
  if (token.isCancellationRequested) controller.abort();
  else token.onCancellationRequested(() => controller.abort());
  return controller.signal;
}

// Calls a bridge endpoint for a provider: reports the bridge's error text
// (or a refused request) in the status bar and gives null in its place. The
// answer is reported as `describe` puts it (not at all when that gives
// null); a request that `waits` (an editor request) shows while it waits.
async function ask(name, body, describe, signal, { waits = true } = {}) {
  const started = performance.now();
  const done = waits ? beginWait(name) : () => {};
  try {
    const result = await api(name, body, signal);
    if (result.error) {
      setStatus(`${name}: ${result.error}`, true);
      return null;
    }
    const text = describe(result);
    if (text !== null) setStatus(`${name}: ${text} (${Math.round(performance.now() - started)} ms)`);
    return result;
  } catch (e) {
    report(e);
    return null;
  } finally {
    done();
  }
}

// -- positions --------------------------------------------------------------
// Monaco counts columns in UTF-16 units from 1; the bridge counts code
// points, from 0 in requests and from 1 in markers.

function codePointCount(s) {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

function bridgeColumn(model, position) {
  return codePointCount(model.getLineContent(position.lineNumber).slice(0, position.column - 1));
}

function monacoColumn(lineText, column) {
  let units = 0;
  let n = 1;
  for (const ch of lineText) {
    if (n >= column) return units + 1;
    units += ch.length;
    n++;
  }
  return units + 1 + Math.max(0, column - n);
}

// -- module maps ------------------------------------------------------------

function textOf(model) {
  return model.getValue(monaco.editor.EndOfLinePreference.LF);
}

function moduleMaps() {
  const modules = {};
  const dirty = {};
  for (const [name, tab] of tabs) {
    modules[name] = tab.saved;
    const text = textOf(tab.model);
    if (text !== tab.saved) dirty[name] = text;
  }
  return { modules, dirty_files: dirty };
}

function positionRequest(model, position) {
  return {
    code: textOf(model),
    line: position.lineNumber,
    column: bridgeColumn(model, position),
    path: byUri.get(model.uri.toString()) ?? null,
    ...moduleMaps(),
  };
}

// -- records -> Monaco ------------------------------------------------------

// Where completion is offered, and what an item replaces (insert mode,
// toggled with Shift+Enter, replaces only the part before the cursor), by
// Monaco's tokens at the character before the cursor (the ones that also
// turn its quick suggestions off in comments and strings):
// - in code (an f-string's braces are code): the whole word under the cursor;
// - in a string that is a subscript's key (`d["al`): the key from its opening
//   quote, as Jedi offers the dict's keys with it (`"alpha`);
// - in comments and other strings: nothing (null).
function completionRanges(model, position) {
  const lineNumber = position.lineNumber;
  const range = (start, end) => new monaco.Range(lineNumber, start, lineNumber, end);
  model.tokenization.forceTokenization(lineNumber);
  const tokens = model.tokenization.getLineTokens(lineNumber);
  const at = tokens.findTokenIndexAtOffset(Math.max(position.column - 2, 0));
  const type = tokens.getStandardTokenType(at);
  if (type === TOKEN_OTHER) {
    const start = model.getWordUntilPosition(position).startColumn;
    const end = Math.max(position.column, model.getWordAtPosition(position)?.endColumn ?? 0);
    return { insert: range(start, position.column), replace: range(start, end) };
  }
  if (type !== TOKEN_STRING) return null;
  let first = at;
  let last = at;
  while (first > 0 && tokens.getStandardTokenType(first - 1) === TOKEN_STRING) first--;
  while (last + 1 < tokens.getCount() && tokens.getStandardTokenType(last + 1) === TOKEN_STRING) last++;
  const text = model.getLineContent(lineNumber);
  const start = tokens.getStartOffset(first);
  const quote = text[start];
  if ((quote !== '"' && quote !== "'") || !text.slice(0, start).trimEnd().endsWith('[')) return null;
  let end = tokens.getEndOffset(last);
  if (end - 1 > start && text[end - 1] === quote) end--;     // the closing quote stays
  end = Math.max(end + 1, position.column);
  return { insert: range(start + 1, position.column), replace: range(start + 1, end) };
}

// The bridge's kind numbers are its own, fixed ones (function 1, variable 4,
// class 5, module 7, property 8, keyword 13, path 17), not the values of
// Monaco's enum; any other number is a variable, as the bridge's default.
const BRIDGE_KINDS = {
  1: 'Function', 4: 'Variable', 5: 'Class', 7: 'Module', 8: 'Property', 13: 'Keyword', 17: 'File',
};

function completionKind(item) {
  const name = BRIDGE_KINDS[item.kind] ?? 'Variable';
  // A path that names a directory ends with its separator.
  if (name === 'File' && /[\\/]$/.test(item.label)) return monaco.languages.CompletionItemKind.Folder;
  return monaco.languages.CompletionItemKind[name];
}

function toSuggestion(item, index, range) {
  const suggestion = {
    label: item.label,
    kind: completionKind(item),
    insertText: item.insertText,
    range,
    sortText: String(index).padStart(6, '0'),   // keep the bridge's order
  };
  if (item.detail !== undefined) suggestion.detail = item.detail;
  if (item.documentation !== undefined) suggestion.documentation = item.documentation;
  return suggestion;
}

// Parameter labels as [start, end) offsets into the signature label: each
// name is looked up as a whole word after the opening parenthesis and after
// the previous parameter, so a parameter that shares its name with the
// function or with a type is still marked in its own place.
const WORD_CHAR = /[\p{L}\p{N}_]/u;

function parameterLabels(label, params) {
  let from = label.indexOf('(') + 1;
  return params.map(({ label: name }) => {
    let i = name ? label.indexOf(name, from) : -1;
    while (i >= 0 && (WORD_CHAR.test(label[i - 1] ?? '') || WORD_CHAR.test(label[i + name.length] ?? ''))) {
      i = label.indexOf(name, i + 1);
    }
    if (i < 0) return name;
    from = i + name.length;
    return [i, from];
  });
}

function toSignature(sig) {
  const labels = parameterLabels(sig.label, sig.parameters);
  return {
    label: sig.label,
    documentation: sig.documentation,
    parameters: sig.parameters.map((p, i) => {
      const param = { label: labels[i] };
      if (p.documentation !== undefined) param.documentation = p.documentation;
      return param;
    }),
  };
}

function toMarker(model, d) {
  const lines = model.getLineCount();
  const startLine = Math.min(Math.max(d.startLineNumber, 1), lines);
  const endLine = Math.min(Math.max(d.endLineNumber, startLine), lines);
  return {
    startLineNumber: startLine,
    startColumn: monacoColumn(model.getLineContent(startLine), d.startColumn),
    endLineNumber: endLine,
    endColumn: monacoColumn(model.getLineContent(endLine), d.endColumn),
    message: d.message,
    severity: d.severity,
    source: MARKER_OWNER,
  };
}

// -- providers --------------------------------------------------------------

const COMPLETION_TRIGGERS = ['.', '"', "'"];

// Monaco keeps a list it is still waiting for when the user starts another
// word on the line, and offers that list's items for the new word once it
// comes. A list that answers for a word the cursor has since left is dropped
// and asked for again where the cursor is now, where typing would have
// asked had the answer been quick.
function cursorLeftWord(model, position) {
  if (editor.getModel() !== model) return false;
  const now = editor.getPosition();
  if (now.lineNumber !== position.lineNumber) return false;
  const start = model.getWordUntilPosition(position).startColumn;
  const word = model.getWordUntilPosition(now);
  if (word.startColumn === start) return false;
  const before = model.getLineContent(now.lineNumber).slice(0, now.column - 1);
  return word.word !== '' || COMPLETION_TRIGGERS.includes(before.at(-1));
}

function askAgainWhereTheCursorIs() {
  setTimeout(() => {
    if (editor.hasTextFocus()) editor.trigger('playground', 'editor.action.triggerSuggest', { auto: true });
  }, 0);
}

// Beyond Monaco's own triggers (a word begun, a "." or a quote), a list is
// asked for when the word typed starts with "_" (the list at its empty
// start left the underscore names out) and after `from X import ` (or a
// comma there), where the names to import come before a letter is typed.
const FROM_IMPORT = /^\s*from\s+[\w.]+\s+import\s+(?:\(\s*)?(?:\w+(?:\s+as\s+\w+)?\s*,\s*)*$/;

function askAfterTyping(e) {
  if (e.isFlush || e.isUndoing || e.isRedoing || e.changes.length !== 1) return;
  const { text, rangeLength } = e.changes[0];
  if (rangeLength !== 0 || (text !== '_' && text !== ' ')) return;
  const model = editor.getModel();
  const position = editor.getPosition();
  const before = model.getLineContent(position.lineNumber).slice(0, position.column - 1);
  if (text === '_' ? model.getWordUntilPosition(position).word === '_' : FROM_IMPORT.test(before)) {
    askAgainWhereTheCursorIs();
  }
}

// Signature help asked for ahead of Monaco. Monaco asks 120 ms after the
// last keystroke while the hints are up or on their way, and drops an answer
// when a key came meanwhile: typing on at 120 ms a key, no answer was ever
// shown. So the page asks at each keystroke after a "(" or "," and while the
// cursor is in a call (the last answer had a signature); Monaco's own ask
// then takes that answer, there already or on its way.
const SIGNATURE_TRIGGERS = ['(', ','];
let signatureAhead = null;      // {key, answer}: the last ask ahead
let inCall = false;             // the tab's last signature answer had a signature

function signatureKey(model, position) {
  return `${model.uri} ${model.getVersionId()} ${position.lineNumber}:${position.column}`;
}

function askSignature(model, position, signal) {
  return ask('signature-help', positionRequest(model, position),
             r => (r.signatures.length
                   ? `${r.signatures[0].label}, parameter ${r.activeParameter}`
                   : 'no call here'),
             signal).then(result => {
    if (result && editor.getModel() === model) inCall = result.signatures.length > 0;
    return result;
  });
}

function askSignatureAhead(e) {
  if (e.isFlush) {
    inCall = false;
    return;
  }
  // the cursor moves after the content changed
  setTimeout(() => {
    const model = editor.getModel(), position = editor.getPosition();
    if (!model || !position || !editor.hasTextFocus()) return;
    // a "(" typed comes with its ")" when Monaco closes the pair
    const before = model.getLineContent(position.lineNumber).charAt(position.column - 2);
    if (!inCall && !SIGNATURE_TRIGGERS.includes(before)) return;
    const key = signatureKey(model, position);
    if (signatureAhead?.key !== key) signatureAhead = { key, answer: askSignature(model, position) };
  }, 0);
}

function registerProviders() {
  monaco.languages.registerCompletionItemProvider('python', {
    triggerCharacters: COMPLETION_TRIGGERS,
    async provideCompletionItems(model, position, _context, token) {
      const range = completionRanges(model, position);
      if (!range) return { suggestions: [] };
      const result = await ask('completions', positionRequest(model, position),
                               r => plural(r.completions.length, 'item'), abortSignal(token));
      if (!result || token.isCancellationRequested) return { suggestions: [] };
      if (cursorLeftWord(model, position)) {
        askAgainWhereTheCursorIs();
        return { suggestions: [] };
      }
      // Complete: Monaco filters it as the word goes on (askAfterTyping
      // asks again for a word that starts with "_").
      return { suggestions: result.completions.map((item, i) => toSuggestion(item, i, range)) };
    },
  });

  monaco.languages.registerHoverProvider('python', {
    async provideHover(model, position, token) {
      const result = await ask('hover', positionRequest(model, position),
                               r => (r.contents ? 'markdown' : 'nothing here'), abortSignal(token));
      if (!result || !result.contents || token.isCancellationRequested) return null;
      const word = model.getWordAtPosition(position);
      return {
        range: word && new monaco.Range(position.lineNumber, word.startColumn,
                                        position.lineNumber, word.endColumn),
        contents: [{ value: result.contents.value }],
      };
    },
  });

  monaco.languages.registerSignatureHelpProvider('python', {
    signatureHelpTriggerCharacters: SIGNATURE_TRIGGERS,
    signatureHelpRetriggerCharacters: [')'],
    async provideSignatureHelp(model, position, token) {
      const ahead = signatureAhead;
      const result = ahead && ahead.key === signatureKey(model, position)
        ? await ahead.answer
        : await askSignature(model, position, abortSignal(token));
      if (!result || !result.signatures.length || token.isCancellationRequested) return null;
      return {
        value: {
          signatures: result.signatures.map(toSignature),
          activeSignature: result.activeSignature,
          activeParameter: result.activeParameter,
        },
        dispose() {},
      };
    },
  });
}

// -- diagnostics ------------------------------------------------------------

function scheduleDiagnostics(name) {
  const tab = tabs.get(name);
  clearTimeout(tab.timer);
  tab.timer = setTimeout(() => runDiagnostics(name), DIAGNOSTICS_DELAY_MS);
}

async function runDiagnostics(name) {
  const tab = tabs.get(name);
  // A run still waiting for its answer is out of date.
  tab.diagnostics?.abort();
  const controller = tab.diagnostics = new AbortController();
  const version = tab.model.getVersionId();
  // Reported for the tab shown only.
  const result = await ask('diagnostics', { code: textOf(tab.model), module_name: name, ...moduleMaps() },
                           r => (name === current ? `${plural(r.diagnostics.length, 'marker')} in ${name}` : null),
                           controller.signal, { waits: false });
  if (tab.diagnostics === controller) tab.diagnostics = null;
  // A later edit has its own run coming.
  if (!result || tab.model.getVersionId() !== version) return;
  monaco.editor.setModelMarkers(tab.model, MARKER_OWNER,
                                result.diagnostics.map(d => toMarker(tab.model, d)));
}

// -- kept texts ---------------------------------------------------------------
// Local storage holds {name: {saved, text}} for every tab that differs from
// its sample; a tab left as it came follows the server's samples. The pages
// open share it: each writes only the tabs it has changed, over what the
// others wrote, and takes up another page's change of a tab it has not
// changed itself since it last wrote (both typing into one module within
// STORE_DELAY_MS: the page that writes last keeps its text).

function loadKept() {
  try {
    const kept = JSON.parse(localStorage.getItem(STORE_KEY) ?? '{}');
    return kept && typeof kept === 'object' ? kept : {};
  } catch {
    return {};
  }
}

// The kept {saved, text} of tab `name`: its entry when it is sound, else the sample.
function keptTab(kept, name) {
  const k = kept[name];
  if (k && typeof k.saved === 'string' && typeof k.text === 'string') return k;
  return { saved: samples[name], text: samples[name] };
}

let adopting = false;

function adoptKept() {
  const kept = loadKept();
  for (const [name, tab] of tabs) {
    const { saved, text } = keptTab(kept, name);
    if (tab.edited || (saved === tab.saved && text === textOf(tab.model))) continue;
    tab.saved = saved;
    if (text !== textOf(tab.model)) {
      adopting = true;
      try {
        tab.model.pushEditOperations([], [{ range: tab.model.getFullModelRange(), text }], () => null);
      } finally {
        adopting = false;
      }
    }
    refreshTab(name);
    scheduleDiagnostics(name);
  }
}

let storeTimer = null;

function scheduleStore() {
  clearTimeout(storeTimer);
  storeTimer = setTimeout(store, STORE_DELAY_MS);
}

function store() {
  clearTimeout(storeTimer);
  const kept = loadKept();
  let changed = false;
  for (const [name, tab] of tabs) {
    if (!tab.edited) continue;
    tab.edited = false;
    changed = true;
    const text = textOf(tab.model);
    if (tab.saved !== samples[name] || text !== tab.saved) kept[name] = { saved: tab.saved, text };
    else delete kept[name];
  }
  if (!changed) return;
  try {
    if (Object.keys(kept).length) localStorage.setItem(STORE_KEY, JSON.stringify(kept));
    else localStorage.removeItem(STORE_KEY);
  } catch (e) {
    setStatus(`Edits not kept for the next visit: ${e.message || e}`, true);
  }
}

function anyUnsaved() {
  for (const tab of tabs.values()) if (textOf(tab.model) !== tab.saved) return true;
  return false;
}

function resetToSamples() {
  if ([...tabs].some(([name, tab]) => tab.saved !== samples[name] || textOf(tab.model) !== tab.saved)
      && !confirm('Discard every edit and restore the sample modules?')) return;
  for (const [name, tab] of tabs) {
    tab.saved = samples[name];
    if (textOf(tab.model) !== tab.saved) tab.model.setValue(tab.saved);
    tab.edited = true;
    refreshTab(name);
  }
  store();
  runDiagnostics(current);
  setStatus('Samples restored');
}

// -- tabs -------------------------------------------------------------------

function refreshTab(name) {
  const tab = tabs.get(name);
  const dirty = textOf(tab.model) !== tab.saved;
  tab.button.replaceChildren(name + '.py');
  if (dirty) {
    const dot = document.createElement('span');
    dot.className = 'dirty';
    dot.textContent = '●';
    dot.title = 'unsaved';
    tab.button.append(dot);
  }
  tab.button.setAttribute('aria-selected', String(name === current));
}

function open(name) {
  if (current !== null) tabs.get(current).viewState = editor.saveViewState();
  const previous = current;
  current = name;
  inCall = false;
  const tab = tabs.get(name);
  editor.setModel(tab.model);
  if (tab.viewState) editor.restoreViewState(tab.viewState);
  if (previous !== null) refreshTab(previous);
  refreshTab(name);
  editor.focus();
  runDiagnostics(name);
}

function save() {
  const tab = tabs.get(current);
  tab.saved = textOf(tab.model);
  tab.edited = true;
  refreshTab(current);
  store();
  scheduleDiagnostics(current);
}

function addTab(name, saved, text) {
  const uri = monaco.Uri.parse(`file:///${name}.py`);
  const model = monaco.editor.createModel(text, 'python', uri);
  model.setEOL(monaco.editor.EndOfLineSequence.LF);
  const button = document.createElement('button');
  button.type = 'button';
  button.setAttribute('role', 'tab');
  button.dataset.module = name;
  button.addEventListener('click', () => open(name));
  document.getElementById('tabs').append(button);
  // edited: changed here since this page last wrote its kept texts
  const tab = { model, saved, viewState: null, button, timer: null, diagnostics: null, edited: false };
  tabs.set(name, tab);
  byUri.set(uri.toString(), name);
  model.onDidChangeContent(() => {
    refreshTab(name);
    scheduleDiagnostics(name);
    if (!adopting) {
      tab.edited = true;
      scheduleStore();
    }
  });
  refreshTab(name);
}

// -- the server ---------------------------------------------------------------

const hoverSelect = () => document.getElementById('hover-mode');
let sendingMode = 0;

async function sendHoverMode() {
  const select = hoverSelect();
  sendingMode++;
  try {
    const { mode } = await api('hover-mode', { mode: select.value });
    select.value = mode;
    setStatus(`hover mode: ${mode}`);
  } catch (e) {
    report(e);
  } finally {
    sendingMode--;
  }
}

// Every few seconds (and while the server is away): is it there, and in
// the hover mode the select shows? A server that was away may have been
// restarted with its default mode, so it gets the select's; otherwise the
// select follows the server (another page may have switched it).
let checking = false;

async function checkServer() {
  if (checking || (document.hidden && !unreachable)) return;
  checking = true;
  try {
    const wasAway = unreachable;
    const { hoverMode } = await api('modules');
    unreachable = false;
    const select = hoverSelect();
    if (wasAway) {
      setStatus('Server is back');
      if (hoverMode && hoverMode !== select.value) await sendHoverMode();
    } else if (hoverMode && hoverMode !== select.value && !sendingMode) {
      select.value = hoverMode;
    }
  } catch (e) {
    if (e instanceof NoServer) serverAway();
  } finally {
    checking = false;
  }
}

// -- start ------------------------------------------------------------------

async function start() {
  const { modules, hoverMode } = await api('modules');
  unreachable = false;
  samples = modules;
  editor = monaco.editor.create(document.getElementById('editor'), {
    model: null,
    theme: 'vs-dark',
    automaticLayout: true,
    fontSize: 14,
    minimap: { enabled: false },
    wordBasedSuggestions: 'off',    // every suggestion comes from the bridge
    quickSuggestions: { other: true, comments: false, strings: false },
    // Enter accepts a suggestion only when that changes the text (after a
    // word typed in full it starts a new line); Tab always accepts.
    acceptSuggestionOnEnter: 'smart',
    suggest: { insertMode: 'replace' },
    hover: { delay: 300 },
  });
  editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, save);
  registerProviders();
  editor.onDidChangeModelContent(askAfterTyping);
  editor.onDidChangeModelContent(askSignatureAhead);
  const kept = loadKept();
  for (const name of Object.keys(modules)) {
    const { saved, text } = keptTab(kept, name);
    addTab(name, saved, text);
  }
  // Another page of the playground wrote its kept texts.
  window.addEventListener('storage', e => {
    if (e.key === STORE_KEY || e.key === null) adoptKept();
  });

  const select = hoverSelect();
  if (hoverMode) select.value = hoverMode;
  select.addEventListener('change', sendHoverMode);
  document.getElementById('save').addEventListener('click', () => { save(); editor.focus(); });
  document.getElementById('reset').addEventListener('click', () => { resetToSamples(); editor.focus(); });
  window.addEventListener('beforeunload', e => {
    store();
    if (anyUnsaved()) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  window.addEventListener('pagehide', store);
  setInterval(checkServer, CHECK_INTERVAL_MS);

  open(tabs.keys().next().value);
  setStatus(`Ready: ${plural(tabs.size, 'module')}`);
  window.playground = { monaco, editor, tabs, open, save, completionKind, ready: true };
}

// Until the server answers the first time, try again every few seconds.
function boot() {
  start().catch(e => {
    if (e instanceof NoServer && !editor) {
      serverAway();
      setTimeout(boot, CHECK_INTERVAL_MS);
    } else {
      setStatus(`Start failed: ${e.message || e}`, true);
    }
  });
}

require.config({ paths: { vs: '/monaco/vs' } });
require(['vs/editor/editor.main'], boot);
