"""The playground in headless Chromium: a real LSPBridge behind the server,
Monaco in the page, keys typed into the editor, and what Monaco shows.

Chromium is Debian's `chromium` on PATH, or the executable named by
LSP_BRIDGE_CHROMIUM. Without it (or without Playwright, or Monaco's files)
the tests skip; with LSP_BRIDGE_REQUIRE_BROWSER=1 they fail instead.
LSP_BRIDGE_SCREENSHOTS=DIR saves the completion list and the hover there.
"""

import os
import shutil

import pytest

from conftest import PLAYGROUND_DIR, join_warmups, load_playground, serving

CHROMIUM_ENV = "LSP_BRIDGE_CHROMIUM"
REQUIRE_ENV = "LSP_BRIDGE_REQUIRE_BROWSER"
SCREENSHOTS_ENV = "LSP_BRIDGE_SCREENSHOTS"
TIMEOUT_MS = 20_000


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
    unavailable(f"no Chromium found: install Debian's chromium (apt-get install chromium) "
                f"or set {CHROMIUM_ENV} to its executable")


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
    # The page starts from the sample texts; the bridge is shared, so reset
    # the hover mode a test may have switched.
    assert pg.request.post(server.url + "api/hover-mode", data={"mode": "compact"}).ok
    pg.goto(server.url)
    pg.wait_for_function("window.playground && window.playground.ready")
    yield pg
    context.close()
    assert errors == []


def screenshot(page, name):
    directory = os.environ.get(SCREENSHOTS_ENV)
    if directory:
        os.makedirs(directory, exist_ok=True)
        page.screenshot(path=os.path.join(directory, name))


# -- editor helpers -----------------------------------------------------------

def open_tab(page, name):
    page.click(f"#tabs button[data-module='{name}']")
    page.wait_for_function(
        "name => window.playground.editor.getModel().uri.path === '/' + name + '.py'", arg=name)


def new_line_at_end(page):
    page.evaluate("""() => {
        const ed = window.playground.editor, model = ed.getModel();
        const line = model.getLineCount();
        ed.setPosition({lineNumber: line, column: model.getLineMaxColumn(line)});
        ed.focus();
    }""")
    page.keyboard.press("Escape")
    if page.evaluate("() => window.playground.editor.getModel().getLineContent("
                     "window.playground.editor.getPosition().lineNumber) !== ''"):
        page.keyboard.press("Enter")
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
    x, y = page.evaluate("""([needle, offset]) => {
        const ed = window.playground.editor;
        const match = ed.getModel().findMatches(needle, false, false, true, null, false)[0];
        const pos = {lineNumber: match.range.startLineNumber,
                     column: match.range.startColumn + offset};
        ed.revealPosition(pos);
        const p = ed.getScrolledVisiblePosition(pos);
        const box = ed.getDomNode().getBoundingClientRect();
        return [box.left + p.left + 2, box.top + p.top + p.height / 2];
    }""", [needle, offset])
    from playwright.sync_api import TimeoutError as PlaywrightTimeout

    shown = page.locator(".monaco-hover:not(.hidden) .markdown-hover").first
    for attempt in range(3):
        page.mouse.move(x - 40, y + 40)
        page.mouse.move(x, y, steps=4)
        try:
            shown.wait_for(timeout=3000)
            return shown
        except PlaywrightTimeout:
            if attempt == 2:
                raise


def suggestion_labels(page):
    rows = page.locator(".suggest-widget.visible .monaco-list-row")
    rows.first.wait_for()
    return rows.evaluate_all(
        "rows => rows.map(r => r.querySelector('.label-name').textContent)")


def markers(page):
    return page.evaluate("""() => window.playground.monaco.editor.getModelMarkers(
        {resource: window.playground.editor.getModel().uri})""")


def wait_for_markers(page, predicate_js):
    page.wait_for_function(f"""() => {{
        const ms = window.playground.monaco.editor.getModelMarkers(
            {{resource: window.playground.editor.getModel().uri}});
        return ({predicate_js})(ms);
    }}""")
    return markers(page)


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
        '.parameter-hints-widget.visible .signature .parameter.active')?.textContent === 'excited'""")
    assert current_line(page).startswith("greet('x', ")


def test_syntax_error_and_unresolved_import_become_markers(server, page):
    line = new_line_at_end(page)
    page.keyboard.type("import os, no_such_module_xyz")
    page.keyboard.press("Escape")
    found = wait_for_markers(
        page, "ms => ms.some(m => m.message.includes('no_such_module_xyz'))"
              " && ms.some(m => m.severity === 4)")
    errors = [m for m in found if m["severity"] == 8]
    assert [m["message"] for m in errors] == ["import 'no_such_module_xyz' could not be resolved"]
    assert (errors[0]["startLineNumber"], errors[0]["startColumn"],
            errors[0]["endLineNumber"], errors[0]["endColumn"]) == (
        line, 1, line, len("import os, no_such_module_xyz") + 1)
    # The unused import is a warning; the sample's own imports of the other
    # tabs resolve through the workspace.
    assert any(m["severity"] == 4 and "'os'" in m["message"] for m in found)
    assert not any("shapes" in m["message"] or "text_tools" in m["message"] for m in found)
    page.locator(".squiggly-error").first.wait_for()
    page.locator(".squiggly-warning").first.wait_for()

    page.keyboard.press("Enter")
    page.keyboard.type("def broken(:")
    found = wait_for_markers(page, "ms => ms.length === 1 && ms[0].severity === 8")
    assert found[0]["startLineNumber"] == line + 1
    page.locator(".squiggly-error").first.wait_for()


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
    under = page.evaluate("""m => window.playground.editor.getModel().getValueInRange(m)""", found[0])
    assert (found[0]["startLineNumber"], under) == (line + 1, "$")
