// The playground page: Monaco's completion, hover and signature-help
// providers and the editor's markers, each answered by the bridge through
// the server's /api/ endpoints. Every module is a tab; saved texts go to the
// bridge as `modules`, unsaved edits as `dirty_files`.
'use strict';

const DIAGNOSTICS_DELAY_MS = 400;
const MARKER_OWNER = 'lsp_bridge';

const tabs = new Map();     // module name -> {model, saved, viewState, button, timer}
const byUri = new Map();    // model URI -> module name
let editor = null;
let current = null;

function setStatus(text, isError = false) {
  const el = document.getElementById('status');
  el.textContent = text;
  el.classList.toggle('error', isError);
}

async function api(name, body) {
  const resp = await fetch('/api/' + name, {
    method: body === undefined ? 'GET' : 'POST',
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!resp.ok) throw new Error(`${name}: ${(await resp.text()).trim()}`);
  return resp.json();
}

// Calls a bridge endpoint for a provider: reports the bridge's error text
// (or a refused request) in the status bar and gives null in its place.
async function ask(name, body, describe) {
  const started = performance.now();
  try {
    const result = await api(name, body);
    if (result.error) {
      setStatus(`${name}: ${result.error}`, true);
      return null;
    }
    setStatus(`${name}: ${describe(result)} (${Math.round(performance.now() - started)} ms)`);
    return result;
  } catch (e) {
    setStatus(String(e.message || e), true);
    return null;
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

function wordRange(model, position) {
  const word = model.getWordUntilPosition(position);
  return new monaco.Range(position.lineNumber, word.startColumn, position.lineNumber, word.endColumn);
}

function toSuggestion(item, index, range) {
  const suggestion = {
    label: item.label,
    kind: item.kind,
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

function registerProviders() {
  monaco.languages.registerCompletionItemProvider('python', {
    triggerCharacters: ['.'],
    async provideCompletionItems(model, position, _context, token) {
      const range = wordRange(model, position);
      const result = await ask('completions', positionRequest(model, position),
                               r => `${r.completions.length} items`);
      if (!result || token.isCancellationRequested) return { suggestions: [] };
      return { suggestions: result.completions.map((item, i) => toSuggestion(item, i, range)) };
    },
  });

  monaco.languages.registerHoverProvider('python', {
    async provideHover(model, position, token) {
      const result = await ask('hover', positionRequest(model, position),
                               r => (r.contents ? 'markdown' : 'nothing here'));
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
    signatureHelpTriggerCharacters: ['(', ','],
    signatureHelpRetriggerCharacters: [')'],
    async provideSignatureHelp(model, position, token) {
      const result = await ask('signature-help', positionRequest(model, position),
                               r => (r.signatures.length
                                     ? `${r.signatures[0].label}, parameter ${r.activeParameter}`
                                     : 'no call here'));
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
  const version = tab.model.getVersionId();
  const result = await ask('diagnostics', { code: textOf(tab.model), module_name: name, ...moduleMaps() },
                           r => `${r.diagnostics.length} markers in ${name}`);
  // A later edit has its own run coming.
  if (!result || tab.model.getVersionId() !== version) return;
  monaco.editor.setModelMarkers(tab.model, MARKER_OWNER,
                                result.diagnostics.map(d => toMarker(tab.model, d)));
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
  refreshTab(current);
  scheduleDiagnostics(current);
}

function addTab(name, text) {
  const uri = monaco.Uri.parse(`file:///${name}.py`);
  const model = monaco.editor.createModel(text, 'python', uri);
  model.setEOL(monaco.editor.EndOfLineSequence.LF);
  const button = document.createElement('button');
  button.type = 'button';
  button.setAttribute('role', 'tab');
  button.dataset.module = name;
  button.addEventListener('click', () => open(name));
  document.getElementById('tabs').append(button);
  tabs.set(name, { model, saved: textOf(model), viewState: null, button, timer: null });
  byUri.set(uri.toString(), name);
  model.onDidChangeContent(() => {
    refreshTab(name);
    scheduleDiagnostics(name);
  });
  refreshTab(name);
}

// -- start ------------------------------------------------------------------

async function start() {
  const { modules, hoverMode } = await api('modules');
  editor = monaco.editor.create(document.getElementById('editor'), {
    model: null,
    theme: 'vs-dark',
    automaticLayout: true,
    fontSize: 14,
    minimap: { enabled: false },
    wordBasedSuggestions: 'off',    // every suggestion comes from the bridge
    quickSuggestions: { other: true, comments: false, strings: false },
    hover: { delay: 300 },
  });
  editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, save);
  registerProviders();
  for (const [name, text] of Object.entries(modules)) addTab(name, text);

  const select = document.getElementById('hover-mode');
  if (hoverMode) select.value = hoverMode;
  select.addEventListener('change', async () => {
    try {
      const { mode } = await api('hover-mode', { mode: select.value });
      select.value = mode;
      setStatus(`hover mode: ${mode}`);
    } catch (e) {
      setStatus(String(e.message || e), true);
    }
  });
  document.getElementById('save').addEventListener('click', () => { save(); editor.focus(); });

  open(tabs.keys().next().value);
  setStatus(`Ready: ${tabs.size} modules`);
  window.playground = { monaco, editor, tabs, open, save, ready: true };
}

require.config({ paths: { vs: '/monaco/vs' } });
require(['vs/editor/editor.main'], () => {
  start().catch(e => setStatus(`Start failed: ${e.message || e}`, true));
});
