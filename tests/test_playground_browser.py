"""The playground in headless Chromium: a real LSPBridge behind the server,
Monaco in the page, keys typed into the editor, and what Monaco shows.

Chromium is Debian's `chromium` on PATH, or the executable named by
LSP_BRIDGE_CHROMIUM. Without it (or without Playwright, or Monaco's files)
the tests skip; with LSP_BRIDGE_REQUIRE_BROWSER=1 they fail instead.
LSP_BRIDGE_SCREENSHOTS=DIR saves the completion list and the hover there.
"""

import contextlib
import faulthandler
import os
import shutil
import time

import pytest

from conftest import PLAYGROUND_DIR, join_warmups, load_playground, serving

CHROMIUM_ENV = "LSP_BRIDGE_CHROMIUM"
REQUIRE_ENV = "LSP_BRIDGE_REQUIRE_BROWSER"
SCREENSHOTS_ENV = "LSP_BRIDGE_SCREENSHOTS"
# A loaded machine (fifteen busy loops beside two suites) has kept the page
# waiting past 20 s for a list; the sanitizer build there has left it without
# its markers past 20 s (and the server's next answer past 30 s more). A
# passing wait ends when its condition holds.
TIMEOUT_MS = 60_000


def unavailable(reason):
    if os.environ.get(REQUIRE_ENV) == "1":
        pytest.fail(f"{reason} ({REQUIRE_ENV}=1 requires the browser tests)", pytrace=False)
    pytest.skip(reason)


def find_chromium():
    configured = os.environ.get(CHROMIUM_ENV)
    if configured:
        if not (os.path.isfile(configured) and os.access(configured, os.X_OK)):
            unavailable(f"{CHROMIUM_ENV}={configured} is not an executable file")
        return configured
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    unavailable(
        f"no Chromium found: install Debian's chromium (apt-get install chromium) "
        f"or set {CHROMIUM_ENV} to its executable"
    )


@pytest.fixture(scope="module")
def browser():
    executable = find_chromium()
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        unavailable("Playwright for Python is not installed (pip install playwright)")
    # A sanitizer run preloads its runtime into this process; the browser
    # must not inherit it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=executable, headless=True, env=env)
        yield b
        b.close()


@pytest.fixture(scope="module")
def server():
    playground = load_playground()
    if not os.path.isfile(os.path.join(playground.MONACO_DIR, "vs", "loader.js")):
        unavailable(f"Monaco is not installed: run npm ci in {PLAYGROUND_DIR}")
    from corvane_master.python_server.lsp_bridge import LSPBridge

    bridge = LSPBridge()
    join_warmups()
    srv = playground.PlaygroundServer(0, bridge, quiet=True)
    try:
        with serving(srv):
            yield srv
    finally:
        bridge.cleanup()


@pytest.fixture
def page(browser, server):
    context = browser.new_context(viewport={"width": 1100, "height": 620})
    pg = context.new_page()
    pg.set_default_timeout(TIMEOUT_MS)
    errors = []
    pg.on("pageerror", lambda e: errors.append(str(e)))
    # The page starts from the sample texts (each context has its own local
    # storage); the bridge is shared, so reset the hover mode a test may
    # have switched.
    assert pg.request.post(
        server.url + "api/hover-mode", data={"mode": "compact"}, timeout=TIMEOUT_MS
    ).ok
    load(pg, server.url)
    yield pg
    context.close()
    assert errors == []


def load(page, url=None):
    """Opens `url` (or reloads) and waits until the page is ready."""
    if url is None:
        page.reload()
    else:
        page.goto(url)
    page.wait_for_function("window.playground && window.playground.ready")


def screenshot(page, name):
    directory = os.environ.get(SCREENSHOTS_ENV)
    if directory:
        os.makedirs(directory, exist_ok=True)
        page.screenshot(path=os.path.join(directory, name))


# -- editor helpers -----------------------------------------------------------


def open_tab(page, name):
    page.click(f"#tabs button[data-module='{name}']")
    page.wait_for_function(
        "name => window.playground.editor.getModel().uri.path === '/' + name + '.py'", arg=name
    )


def new_line_at_end(page):
    page.evaluate("""() => {
        const ed = window.playground.editor, model = ed.getModel();
        const line = model.getLineCount();
        ed.setPosition({lineNumber: line, column: model.getLineMaxColumn(line)});
        ed.focus();
    }""")
    page.keyboard.press("Escape")
    if page.evaluate(
        "() => window.playground.editor.getModel().getLineContent("
        "window.playground.editor.getPosition().lineNumber) !== ''"
    ):
        page.keyboard.press("Enter")
    return page.evaluate("() => window.playground.editor.getPosition().lineNumber")


def current_line_number(page):
    return page.evaluate("() => window.playground.editor.getPosition().lineNumber")


def current_line(page):
    return page.evaluate("""() => {
        const ed = window.playground.editor;
        return ed.getModel().getLineContent(ed.getPosition().lineNumber);
    }""")


def hover_over(page, needle, offset=1):
    """Rests the mouse on the character `offset` into the first `needle` of
    the buffer until Monaco shows a hover (a move that lands while the editor
    is still busy starting up can pass unnoticed, as for a person)."""
    x, y = page.evaluate(
        """([needle, offset]) => {
        const ed = window.playground.editor;
        const match = ed.getModel().findMatches(needle, false, false, true, null, false)[0];
        const pos = {lineNumber: match.range.startLineNumber,
                     column: match.range.startColumn + offset};
        ed.revealPosition(pos);
        const p = ed.getScrolledVisiblePosition(pos);
        const box = ed.getDomNode().getBoundingClientRect();
        return [box.left + p.left + 2, box.top + p.top + p.height / 2];
    }""",
        [needle, offset],
    )
    from playwright.sync_api import TimeoutError as PlaywrightTimeout

    shown = page.locator(".monaco-hover:not(.hidden) .markdown-hover").first
    for attempt in range(3):
        page.mouse.move(x - 40, y + 40)
        page.mouse.move(x, y, steps=4)
        try:
            shown.wait_for(timeout=3000 if attempt < 2 else TIMEOUT_MS)
            return shown
        except PlaywrightTimeout:
            if attempt == 2:
                raise


def suggestion_labels(page):
    rows = page.locator(".suggest-widget.visible .monaco-list-row")
    rows.first.wait_for()
    return rows.evaluate_all("rows => rows.map(r => r.querySelector('.label-name').textContent)")


def markers(page):
    return page.evaluate("""() => window.playground.monaco.editor.getModelMarkers(
        {resource: window.playground.editor.getModel().uri})""")


def wait_for_markers(page, predicate_js):
    from playwright.sync_api import TimeoutError as PlaywrightTimeout

    try:
        page.wait_for_function(f"""() => {{
            const ms = window.playground.monaco.editor.getModelMarkers(
                {{resource: window.playground.editor.getModel().uri}});
            return ({predicate_js})(ms);
        }}""")
    except PlaywrightTimeout:
        # where the server's threads are (the bridge's one among them), and
        # what the page last said
        faulthandler.dump_traceback(all_threads=True)
        status = page.evaluate("() => document.getElementById('status').textContent")
        raise AssertionError(
            f"no such markers; status {status!r}; markers {markers(page)}"
        ) from None
    return markers(page)


def insert_at_end(page, text):
    """Appends `text` to the buffer as one edit (no typing, so no
    suggestions) and puts the cursor after it."""
    page.evaluate(
        """text => {
        const ed = window.playground.editor, model = ed.getModel();
        const line = model.getLineCount(), column = model.getLineMaxColumn(line);
        const end = new window.playground.monaco.Range(line, column, line, column);
        ed.executeEdits('test', [{range: end, text}]);
        const last = model.getLineCount();
        ed.setPosition({lineNumber: last, column: model.getLineMaxColumn(last)});
        ed.focus();
    }""",
        text,
    )


def last_lines(page, n):
    return page.evaluate(
        "n => window.playground.editor.getModel().getValue().split('\\n').slice(-n)", n
    )


def accept(page, label):
    """Moves the focus in the open suggestion list to `label`, then Enter."""
    labels = suggestion_labels(page)
    for _ in range(labels.index(label)):
        page.keyboard.press("ArrowDown")
    page.wait_for_function(
        """label => document.querySelector(
        '.suggest-widget.visible .monaco-list-row.focused .label-name')?.textContent === label""",
        arg=label,
    )
    page.keyboard.press("Enter")


def texts(page):
    """Each tab's saved text and editor text."""
    return page.evaluate("""() => Object.fromEntries([...window.playground.tabs].map(
        ([name, tab]) => [name, [tab.saved, tab.model.getValue()]]))""")


def api_traffic(page, name):
    """The page's requests to /api/<name> from now on, in order: dicts of the
    request's line and column, the status of its response once one arrives,
    and, once it ends, its status or failure (a request whose response came
    can still end aborted: Monaco may cancel it while its body is read)."""
    seen = {}

    def started(request):
        if request.url.endswith("/api/" + name):
            body = request.post_data_json or {}
            seen[request] = {
                "line": body.get("line"),
                "column": body.get("column"),
                "order": request.headers.get("x-request-order"),
                "status": None,
                "outcome": None,
            }

    def answered(response):
        if response.request in seen:
            seen[response.request]["status"] = response.status

    def ended(request):
        if request in seen:
            seen[request]["outcome"] = request.failure or request.response().status

    page.on("request", started)
    page.on("response", answered)
    page.on("requestfinished", ended)
    page.on("requestfailed", ended)
    return seen


def record_statuses(page):
    """Records what the status bar shows (window.statuses) and every report
    the page makes there (window.reports): a report made while the bar shows
    a wait is not shown, and one that follows may replace it."""
    page.evaluate("""() => {
        const el = document.getElementById('status');
        window.reports = [];
        const report = window.setStatus;
        window.setStatus = (text, isError = false) => {
            window.reports.push([text, isError]);
            return report(text, isError);
        };
        window.statuses = [];
        new MutationObserver(() => window.statuses.push(
            [el.textContent, el.classList.contains('error'), performance.now()])).observe(
            el, {childList: true, characterData: true, subtree: true, attributes: true});
    }""")


def error_statuses(page):
    return page.evaluate("() => window.statuses.filter(([, error]) => error).map(([text]) => text)")


@contextlib.contextmanager
def slow(server, method, seconds):
    """The server's bridge takes `seconds` longer over `method`."""
    original = getattr(server.bridge, method)

    def delayed(*args):
        time.sleep(seconds)
        return original(*args)

    setattr(server.bridge, method, delayed)
    try:
        yield
    finally:
        delattr(server.bridge, method)


# -- the tests ----------------------------------------------------------------


def test_completion_lists_the_bridges_items(server, page):
    new_line_at_end(page)
    page.keyboard.type("shapes.")
    labels = suggestion_labels(page)
    # What the imported module defines, in the bridge's (Jedi's) order; no
    # word from the buffer, no underscore name.
    assert {"Circle", "math", "scale"} <= set(labels)
    assert labels.index("Circle") < labels.index("math") < labels.index("scale")
    assert "disc" not in labels and not any(label.startswith("_") for label in labels)
    # A function's one-line signature is its item's detail.
    for _ in range(labels.index("scale")):
        page.keyboard.press("ArrowDown")
    focused = page.locator(".suggest-widget.visible .monaco-list-row.focused")
    page.wait_for_function("""() => document.querySelector(
        '.suggest-widget.visible .monaco-list-row.focused .label-name')?.textContent === 'scale'""")
    assert "factor" in focused.locator(".details-label").text_content()
    screenshot(page, "playground-completion.png")

    page.keyboard.type("sc")
    page.wait_for_function("""() => {
        const rows = document.querySelectorAll('.suggest-widget.visible .monaco-list-row');
        return rows.length === 1 && rows[0].textContent.includes('scale');
    }""")
    page.keyboard.press("Enter")
    # The item replaces the word typed so far.
    assert current_line(page) == "shapes.scale"


def test_completion_sees_unsaved_edits_of_another_tab(server, page):
    open_tab(page, "shapes")
    new_line_at_end(page)
    page.keyboard.press("Escape")
    page.keyboard.type("def spin_around(): pass")
    page.keyboard.press("Escape")
    page.locator("#tabs button[data-module='shapes'] .dirty").wait_for()
    open_tab(page, "main")
    new_line_at_end(page)
    page.keyboard.type("shapes.sp")
    assert suggestion_labels(page) == ["spin_around"]


def test_hover_shows_the_markdown_block(server, page):
    hover = hover_over(page, "greet(")
    # The bridge's fenced python block, rendered as code: the fence is gone.
    code = hover.locator("code, .monaco-tokenized-source").first
    code.wait_for()
    assert code.text_content().startswith("(function) greet(")
    assert "excited" in code.text_content()
    assert "```" not in hover.text_content()

    # Detailed mode adds the documentation under a rule.
    with page.expect_response("**/api/hover-mode") as answer:
        page.select_option("#hover-mode", "detailed")
    assert answer.value.json() == {"mode": "detailed"}
    page.mouse.move(5, 5)
    page.locator(".monaco-hover:not(.hidden) .markdown-hover").first.wait_for(state="detached")
    hover_over(page, "greet(", offset=2)
    page.wait_for_function("""() => [...document.querySelectorAll(
        '.monaco-hover:not(.hidden) .markdown-hover')].some(
        e => e.textContent.includes('Return a greeting'))""")
    detailed = page.locator(".monaco-hover:not(.hidden) .markdown-hover").first
    assert "greet" in detailed.locator("code, .monaco-tokenized-source").first.text_content()
    assert detailed.locator("hr").count() >= 1
    assert "```" not in detailed.text_content()
    screenshot(page, "playground-hover.png")


def test_signature_help_highlights_the_active_parameter(server, page):
    new_line_at_end(page)
    page.keyboard.type("greet(")
    widget = page.locator(".parameter-hints-widget.visible")
    active = widget.locator(".signature .parameter.active")
    active.wait_for()
    assert widget.locator(".signature").text_content().startswith("greet(name")
    assert active.text_content() == "name"
    page.keyboard.type("'x', ")
    page.wait_for_function("""() => document.querySelector(
        '.parameter-hints-widget.visible .signature .parameter.active')?.textContent
        === 'excited'""")
    assert current_line(page).startswith("greet('x', ")


def test_signature_help_comes_while_typing_on(server, page):
    """Typing calls on at 120 ms a key (Monaco asks 120 ms after a key and
    drops an answer a later key overtook): the hints come up in the calls."""
    new_line_at_end(page)
    page.evaluate("""() => {
        window.hintLines = new Set();
        window.hintSampler = setInterval(() => {
            if (document.querySelector('.parameter-hints-widget.visible .signature'))
                window.hintLines.add(window.playground.editor.getPosition().lineNumber);
        }, 10);
    }""")
    answer_ms = []

    def answered(request):
        if request.url.endswith("/api/signature-help"):
            answer_ms.append(request.timing["responseEnd"])

    page.on("requestfinished", answered)
    start = current_line_number(page)
    calls = 6
    page.keyboard.type("greet('x', 1)\n" * calls, delay=120)
    lines = page.evaluate(
        "() => { clearInterval(window.hintSampler); return [...window.hintLines]; }"
    )
    # a line missed on a busy machine is not the fault looked for: none seen was
    calls_with_hints = set(lines) & set(range(start, start + calls))
    median = sorted(answer_ms)[len(answer_ms) // 2] if answer_ms else None
    if len(calls_with_hints) < calls // 2 and (median is None or median > 60):
        pytest.skip(f"answers took {median} ms here (median): too slow for a key each 120 ms")
    assert len(calls_with_hints) >= calls // 2, (start, lines, answer_ms)
    # past the last call (Monaco keeps them up until its next answer), they go
    page.locator(".parameter-hints-widget.visible").wait_for(state="hidden")


def test_syntax_error_and_unresolved_import_become_markers(server, page):
    line = new_line_at_end(page)
    page.keyboard.type("import os, no_such_module_xyz")
    page.keyboard.press("Escape")
    found = wait_for_markers(
        page,
        "ms => ms.some(m => m.message.includes('no_such_module_xyz'))"
        " && ms.some(m => m.severity === 4)",
    )
    errors = [m for m in found if m["severity"] == 8]
    assert [m["message"] for m in errors] == ["import 'no_such_module_xyz' could not be resolved"]
    assert (
        errors[0]["startLineNumber"],
        errors[0]["startColumn"],
        errors[0]["endLineNumber"],
        errors[0]["endColumn"],
    ) == (line, 1, line, len("import os, no_such_module_xyz") + 1)
    # The unused import is a warning; the sample's own imports of the other
    # tabs resolve through the workspace.
    assert any(m["severity"] == 4 and "'os'" in m["message"] for m in found)
    assert not any("shapes" in m["message"] or "text_tools" in m["message"] for m in found)
    page.locator(".squiggly-error").first.wait_for()
    page.locator(".squiggly-warning").first.wait_for()

    record_statuses(page)
    page.keyboard.press("Enter")
    page.keyboard.type("def broken(:")
    found = wait_for_markers(page, "ms => ms.length === 1 && ms[0].severity === 8")
    assert found[0]["startLineNumber"] == line + 1
    page.locator(".squiggly-error").first.wait_for()
    # reported (a later completion's report may have followed it since)
    page.wait_for_function("""() => window.reports.some(([text]) =>
        /^diagnostics: 1 marker in main \\(/.test(text))""")


def test_columns_after_astral_characters(server, page):
    # Monaco counts the emoji as two columns, the bridge as one character.
    line = new_line_at_end(page)
    page.keyboard.type('"😀😀".upp')
    assert suggestion_labels(page) == ["upper"]
    page.keyboard.press("Escape")
    page.keyboard.press("Enter")
    page.keyboard.type('x = "😀😀" $')
    page.keyboard.press("Escape")
    found = wait_for_markers(page, "ms => ms.length === 1")
    under = page.evaluate("m => window.playground.editor.getModel().getValueInRange(m)", found[0])
    assert (found[0]["startLineNumber"], under) == (line + 1, "$")


@pytest.mark.parametrize("no_answer", ["aborted", "skipped"])
def test_a_request_without_answer_shows_nothing(server, page, no_answer):
    # Typing on past a second "." makes Monaco cancel the first request: the
    # page aborts it; a request the server skips answers 409. Neither is an
    # error to the user, and the last request's list is shown.
    traffic = api_traffic(page, "completions")
    record_statuses(page)
    new_line_at_end(page)
    if no_answer == "skipped":
        # every list asked while "shapes." is typed is skipped: under load the
        # page may abort one before its answer comes, so a single skipped
        # request need not reach it
        skipping = [True]

        def skip_while_typing(route):
            if skipping[0]:
                route.fulfill(status=409, content_type="text/plain", body="409 superseded\n")
            else:
                route.continue_()

        page.route("**/api/completions", skip_while_typing)
        with page.expect_response(lambda r: "/api/completions" in r.url and r.status == 409):
            page.keyboard.type("shapes.")
        skipping[0] = False
        page.keyboard.type("Circle.")
        labels = suggestion_labels(page)
    else:
        with slow(server, "get_completions", 1.5):
            with page.expect_request("**/api/completions"):
                page.keyboard.type("shapes.")
            page.keyboard.type("Circle.")
            labels = suggestion_labels(page)
    assert {"area", "perimeter"} <= set(labels)
    # Under load Monaco may also cancel a request made while "shapes" was typed,
    # so the unanswered one need not be the first.
    earlier = list(traffic.values())[:-1]
    if no_answer == "skipped":
        assert 409 in [r["status"] for r in earlier]
    else:
        assert "net::ERR_ABORTED" in [r["outcome"] for r in earlier]
    assert list(traffic.values())[-1]["outcome"] == 200
    assert error_statuses(page) == []


def test_underscore_names_come_when_the_word_starts_with_one(server, page):
    new_line_at_end(page)
    insert_at_end(
        page,
        "class Log:\n    def __init__(self):\n        self._history = []\n\n"
        "    def show(self):\n        return ",
    )
    page.keyboard.type("self.")
    assert not any(label.startswith("_") for label in suggestion_labels(page))
    page.keyboard.type("_")
    page.wait_for_function("""() => document.querySelector(
        '.suggest-widget.visible .monaco-list-row .label-name')?.textContent === '_history'""")


@pytest.mark.parametrize("typed", ["# see shapes.", 's = "see shapes.', "x = 1  # shapes."])
def test_no_completion_in_comments_and_strings(server, page, typed):
    traffic = api_traffic(page, "completions")
    line = new_line_at_end(page)
    page.keyboard.type(typed)
    page.keyboard.press("Enter")
    # The next line's list shows that the page is done with this one.
    page.keyboard.type("shapes.")
    assert "Circle" in suggestion_labels(page)
    # Enter started that line: no item was offered to take it.
    commented, after = last_lines(page, 2)
    assert commented.startswith(typed) and after.startswith("shapes.")
    assert [
        (r["line"], r["column"])
        for r in traffic.values()
        if r["line"] == line and r["column"] == len(typed)
    ] == []


def test_dict_keys_in_a_subscripts_string(server, page):
    new_line_at_end(page)
    insert_at_end(page, 'colours = {"red": 1, "green": 2}\n')
    page.keyboard.type('colours["')
    # Jedi offers the keys with their closing quote when none follows the
    # cursor, and without it when the editor has already closed the string
    # (and the subscript); either way the accepted key is quoted once.
    forms = {'"green', '"red'}, {'"green"', '"red"'}
    labels = set(suggestion_labels(page))
    assert labels in forms
    page.keyboard.type("gr")
    accept(page, '"green"' if '"green"' in labels else '"green')
    assert current_line(page) in ('colours["green"]', 'colours["green"')


def test_completion_in_an_f_strings_braces(server, page):
    new_line_at_end(page)
    page.keyboard.type('f"{shapes.')
    assert "Circle" in suggestion_labels(page)


def test_enter_after_a_word_typed_in_full_starts_a_new_line(server, page):
    line = new_line_at_end(page)
    page.keyboard.type("import text_tools")
    assert suggestion_labels(page) == ["text_tools"]
    page.keyboard.press("Enter")
    page.keyboard.type("x = 1")
    assert last_lines(page, 2) == ["import text_tools", "x = 1"]
    assert page.evaluate("() => window.playground.editor.getPosition().lineNumber") == line + 1


def test_a_late_list_for_a_word_typed_past_is_asked_for_again(server, page):
    # The list asked for at "i" comes after "import text_tools" is typed;
    # Monaco would offer its items for "text_tools" and show nothing.
    traffic = api_traffic(page, "completions")
    record_statuses(page)
    new_line_at_end(page)
    with slow(server, "get_completions", 1.0):
        # the list asked for at "i" sent before the rest is typed
        with page.expect_request("**/api/completions"):
            page.keyboard.type("i")
        page.keyboard.type("mport text_tools")
        assert suggestion_labels(page) == ["text_tools"]
    columns = [r["column"] for r in traffic.values()]
    assert columns[0] < len("import ") and columns[-1] == len("import text_tools")
    assert error_statuses(page) == []
    # numbered by the page in the order sent, which is what the server keeps
    pages, numbers = zip(*(r["order"].split() for r in traffic.values()))
    assert len(set(pages)) == 1 and list(map(int, numbers)) == sorted(set(map(int, numbers)))


def test_accepting_inside_a_word_replaces_all_of_it(server, page):
    new_line_at_end(page)
    insert_at_end(page, "import os\nos.getcwd()")
    page.evaluate("""() => {
        const ed = window.playground.editor;
        ed.setPosition({lineNumber: ed.getModel().getLineCount(), column: 6});
    }""")
    page.keyboard.press("Control+Space")
    accept(page, "getenv")
    assert current_line(page) == "os.getenv()"


def test_edits_survive_a_reload_until_reset(server, page):
    dialogs = []

    def answer(dialog):
        dialogs.append(dialog.type)
        dialog.accept()

    page.on("dialog", answer)
    open_tab(page, "shapes")
    new_line_at_end(page)
    page.keyboard.type("SAVED = 1")
    page.keyboard.press("Escape")
    page.keyboard.press("Control+s")
    open_tab(page, "main")
    new_line_at_end(page)
    page.keyboard.type("unsaved = 2")
    page.keyboard.press("Escape")
    before = texts(page)
    assert before["shapes"][0] == before["shapes"][1] != server.samples["shapes"]
    assert before["main"][0] == server.samples["main"] != before["main"][1]

    # Leaving with an unsaved tab asks first.
    load(page)
    assert dialogs == ["beforeunload"]
    assert texts(page) == before
    assert page.locator("#tabs button[data-module='main'] .dirty").count() == 1
    assert page.locator("#tabs button .dirty").count() == 1

    page.click("#reset")
    assert dialogs == ["beforeunload", "confirm"]
    samples = {name: [text, text] for name, text in server.samples.items()}
    assert texts(page) == samples
    assert page.locator("#tabs button .dirty").count() == 0
    load(page)
    assert dialogs == ["beforeunload", "confirm"]
    assert texts(page) == samples


def test_page_retries_a_restarted_server_and_keeps_the_hover_mode(server, page):
    playground = load_playground()
    first = playground.PlaygroundServer(0, server.bridge, quiet=True)
    port = first.server_address[1]
    with serving(first):
        load(page, first.url)
        # Another client switches the mode: the select follows.
        assert page.request.post(first.url + "api/hover-mode", data={"mode": "detailed"}).ok
        page.wait_for_function("() => document.getElementById('hover-mode').value === 'detailed'")
    # The page's own check finds the server gone and says so.
    away = page.locator("#status.error")
    away.wait_for()
    assert away.text_content() == (
        f"Cannot reach the playground server at 127.0.0.1:{port}; retrying every 3 s"
    )
    # It comes back with a fresh bridge's mode; the page restores its own.
    server.bridge.set_hover_mode("compact")
    second = playground.PlaygroundServer(port, server.bridge, quiet=True)
    with serving(second):
        page.wait_for_function(
            "() => document.getElementById('status').textContent === 'hover mode: detailed'"
        )
        assert server.bridge._hover_mode == "detailed"
        assert page.locator("#status.error").count() == 0
        hover_over(page, "greet(")
        page.wait_for_function("""() => [...document.querySelectorAll(
            '.monaco-hover:not(.hidden) .markdown-hover')].some(
            e => e.textContent.includes('Return a greeting'))""")


# Monaco's enum member for each kind word of the bridge's table.
MONACO_KIND_NAMES = {
    "function": "Function",
    "class": "Class",
    "module": "Module",
    "property": "Property",
    "instance": "Variable",
    "param": "Variable",
    "statement": "Variable",
    "keyword": "Keyword",
    "path": "File",
}


def test_completion_kinds_become_monacos_own(server, page, mod):
    # The bridge's numbers are its contract, not Monaco's enum.
    assert set(mod.JEDI_TO_MONACO_KIND) == set(MONACO_KIND_NAMES)
    cases = [
        ({"kind": number, "label": "x"}, MONACO_KIND_NAMES[word])
        for word, number in mod.JEDI_TO_MONACO_KIND.items()
    ]
    cases += [({"kind": 17, "label": "sub/"}, "Folder"), ({"kind": 99, "label": "x"}, "Variable")]
    got = page.evaluate(
        """cases => cases.map(([item, name]) =>
        window.playground.completionKind(item)
        === window.playground.monaco.languages.CompletionItemKind[name])""",
        cases,
    )
    assert got == [True] * len(cases), [c for c, ok in zip(cases, got) if not ok]
    # The list shows each item's own icon.
    new_line_at_end(page)
    page.keyboard.type("shapes.")
    suggestion_labels(page)
    icons = page.locator(".suggest-widget.visible .monaco-list-row").evaluate_all(
        """rows => Object.fromEntries(rows.map(r => [r.querySelector('.label-name').textContent,
            [...r.querySelector('.suggest-icon').classList]
                .find(c => c.startsWith('codicon-symbol-'))]))"""
    )
    assert (icons["Circle"], icons["math"], icons["scale"]) == (
        "codicon-symbol-class",
        "codicon-symbol-module",
        "codicon-symbol-function",
    )


def test_a_list_is_not_asked_for_again_as_the_word_goes_on(server, page):
    traffic = api_traffic(page, "completions")
    new_line_at_end(page)
    page.keyboard.type("shapes.")
    suggestion_labels(page)
    page.keyboard.type("Cir")
    page.wait_for_function("""() => [...document.querySelectorAll(
        '.suggest-widget.visible .monaco-list-row .label-name')].map(e => e.textContent).join()
        === 'Circle'""")
    page.wait_for_timeout(300)
    assert [r["column"] for r in traffic.values() if r["column"] > len("shapes.")] == []


@pytest.mark.parametrize(
    "typed, expected",
    [
        ("from shapes import ", "Circle"),
        ("from shapes import scale, ", "Circle"),
    ],
)
def test_a_list_comes_after_from_import(server, page, typed, expected):
    new_line_at_end(page)
    page.keyboard.type(typed)
    assert expected in suggestion_labels(page)
    assert current_line(page) == typed


def status_classes(page):
    return page.evaluate(
        "() => [document.getElementById('status').textContent,"
        " [...document.getElementById('status').classList]]"
    )


def test_a_slow_list_shows_the_wait_until_it_comes(server, page):
    record_statuses(page)
    new_line_at_end(page)
    # the word put in at once, so that the dot sends the only request (a
    # request for a letter typed before it would be cancelled by the dot's)
    insert_at_end(page, "shapes")
    with slow(server, "get_completions", 1.5):
        with page.expect_request("**/api/completions"):
            page.keyboard.type(".")
        page.locator("#status.waiting").wait_for()
        text, _ = status_classes(page)
        assert text.startswith("Waiting for completions…")
        assert "Circle" in suggestion_labels(page)
    page.wait_for_function("() => !document.getElementById('status').classList.contains('waiting')")
    # The wait, then the answer; no earlier count while waiting.
    statuses = page.evaluate("() => window.statuses.map(([text]) => text)")
    first = next(i for i, text in enumerate(statuses) if text.startswith("Waiting"))
    after = [text for text in statuses[first:] if not text.startswith("Waiting")]
    assert after[0].startswith("completions: 3 items"), statuses
    # Not at once: a quick answer shows no wait (both times as the page took
    # them: the request's start, and the wait's first appearance).
    sent = page.evaluate("""() => performance.getEntriesByType('resource')
        .filter(e => e.name.endsWith('/api/completions')).pop().startTime""")
    shown = page.evaluate("""() => window.statuses.find(([text]) =>
        text.startsWith('Waiting'))[2]""")
    assert shown - sent >= 250


def test_a_cancelled_wait_clears(server, page):
    new_line_at_end(page)
    with slow(server, "get_completions", 4):
        page.keyboard.type("shapes.")
        page.locator("#status.waiting").wait_for()
        started = time.monotonic()
        page.keyboard.press("ArrowUp")  # Monaco cancels the request
        page.wait_for_function(
            "() => !document.getElementById('status').classList.contains('waiting')", timeout=2000
        )
        assert time.monotonic() - started < 2
        assert not status_classes(page)[0].startswith("Waiting")


def test_status_reports_the_shown_tabs_diagnostics_only(server, page):
    def shapes_diagnostics(response):
        return (
            response.url.endswith("/api/diagnostics")
            and (response.request.post_data_json or {}).get("module_name") == "shapes"
        )

    with page.expect_response(shapes_diagnostics):
        open_tab(page, "shapes")
    record_statuses(page)
    # shapes' run answers after main is shown, however slow the tab switch
    with slow(server, "get_diagnostics", 1.0):
        insert_at_end(page, "\nEXTRA = 1\n")
        with page.expect_response(shapes_diagnostics):
            open_tab(page, "main")
    page.wait_for_function("""() => window.reports.some(([text]) =>
        text.startsWith('diagnostics: ') && text.includes(' in main'))""")
    statuses = page.evaluate("() => window.reports.map(([text]) => text)")
    assert not any("in shapes" in s for s in statuses), statuses
    assert any(s.startswith("diagnostics: ") and "in main" in s for s in statuses), statuses


def test_two_pages_keep_each_others_edits(server, page):
    other = page.context.new_page()
    other.set_default_timeout(TIMEOUT_MS)
    load(other, server.url)
    open_tab(page, "shapes")
    new_line_at_end(page)
    page.keyboard.type("FROM_FIRST = 1")
    page.keyboard.press("Escape")
    # The other page, not edited there, takes the change up.
    other.wait_for_function(
        "() => window.playground.tabs.get('shapes').model.getValue().includes('FROM_FIRST = 1')"
    )
    new_line_at_end(other)
    other.keyboard.type("from_second = 2")
    other.keyboard.press("Escape")
    page.wait_for_function(
        "() => window.playground.tabs.get('main').model.getValue().includes('from_second = 2')"
    )
    for pg in (page, other):
        pg.evaluate("() => window.dispatchEvent(new Event('pagehide'))")
    # Each page's edit survives a reload of either, unsaved as it was.
    for pg in (page, other):
        pg.on("dialog", lambda dialog: dialog.accept())
        load(pg)
        kept = texts(pg)
        assert "FROM_FIRST = 1" in kept["shapes"][1] and "from_second = 2" in kept["main"][1]
        assert kept["shapes"][0] == server.samples["shapes"]
        assert kept["main"][0] == server.samples["main"]
    other.close()


@pytest.mark.parametrize("mode", ["compact", "detailed"])
def test_a_hover_fits_a_narrow_window(server, page, mode):
    page.set_viewport_size({"width": 400, "height": 500})
    with page.expect_response("**/api/hover-mode"):
        page.select_option("#hover-mode", mode)
    hover = hover_over(page, "greet(", offset=2)
    page.wait_for_function("""() => [...document.querySelectorAll(
        '.monaco-hover:not(.hidden) .markdown-hover')]
        .some(e => e.textContent.includes('greet'))""")
    box = hover.evaluate("""e => {
        const r = e.closest('.monaco-resizable-hover').getBoundingClientRect();
        return {left: r.left, right: r.right, width: document.documentElement.clientWidth};
    }""")
    assert 0 <= box["left"] and box["right"] <= box["width"], box


@pytest.mark.parametrize("width", [600, 390])
def test_header_fits_a_narrow_window(server, page, width):
    page.set_viewport_size({"width": width, "height": 500})
    boxes = page.evaluate("""() => [...document.querySelectorAll(
        'header .title, #tabs button, #save, #reset, #hover-mode')]
        .filter(e => e.offsetParent !== null).map(e => {
            const r = e.getBoundingClientRect();
            return {id: e.id || e.dataset.module || e.className, left: r.left, right: r.right,
                    top: r.top, bottom: r.bottom};
        })""")
    ids = {b["id"] for b in boxes}
    assert {"main", "shapes", "text_tools", "save", "reset", "hover-mode"} <= ids
    for b in boxes:
        assert 0 <= b["left"] and b["right"] <= width, b
    # Nothing overlaps, and the editor starts below the header.
    for i, a in enumerate(boxes):
        for b in boxes[i + 1 :]:
            apart = (
                a["right"] <= b["left"]
                or b["right"] <= a["left"]
                or a["bottom"] <= b["top"]
                or b["bottom"] <= a["top"]
            )
            assert apart, (a, b)
    header, editor = page.evaluate("""() => [
        document.querySelector('header').getBoundingClientRect().bottom,
        document.getElementById('editor').getBoundingClientRect().top]""")
    assert editor >= header and max(b["bottom"] for b in boxes) <= header
    if width == 390:
        screenshot(page, "playground-narrow.png")
