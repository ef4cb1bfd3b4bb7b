#!/usr/bin/env python3
"""scripts/check-messages on small tables: a clean one passes, each kind of fault fails with its own message.

The tables are held against the real GNUstep headers (as the check is), so each fault is one that a real
message of AppKit or Foundation would show.
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "check-messages"
MACOS = "apps/desktop/src/platform/macos"

SENDS = [
    'X(status_bar_item, "NSStatusBar", "-statusItemWithLength:", Id, double)',
    'X(menu_item_set_tag, "NSMenuItem", "-setTag:", void, long)',
    'X(menu_item_init, "NSMenuItem", "-initWithTitle:action:keyEquivalent:", Id, Id, Sel, Id)',
    'X(window_init, "NSWindow", "-initWithContentRect:styleMask:backing:defer:", Id, Rect, unsigned long, '
    'unsigned long, Bool)',
    'X(app_shared, "NSApplication", "+sharedApplication", Id)',
    'X(web_view_load_request, "WKWebView", "-loadRequest:", Id, Id)',
]
METHODS = ['X(window_should_close, "NSWindowDelegate", "-windowShouldClose:", Bool, Id)']


def tree(sends, methods, code=None):
    def table(name, entries):
        return f"#define {name}(X) \\\n" + " \\\n".join(f"  {e}" for e in entries) + "\n"
    header = table("ORVANTA_OBJC_MESSAGES", sends) + "\n" + table("ORVANTA_OBJC_METHODS", methods)
    names = [e.split("(", 1)[1].split(",", 1)[0] for e in sends]
    uses = "".join(f"// msg::{n}\n" for n in names) + "// method::window_should_close\n"
    return {f"{MACOS}/messages.h": header, f"{MACOS}/shell.cpp": code if code is not None else uses}


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)


def replaced(index, entry):
    sends = list(SENDS)
    sends[index] = entry
    return sends


class CheckMessagesTest(unittest.TestCase):
    def test_a_clean_table_passes_and_says_what_it_covered(self):
        result = run(tree(SENDS, METHODS))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("5 of 6 messages sent and 1 of 1 methods implemented checked", result.stdout)
        self.assertIn("-[WKWebView loadRequest:]: GNUstep has no WebKit", result.stdout)

    def test_each_fault_fails_with_its_message(self):
        cases = [
            ("a floating-point parameter sent as an integer",
             tree(replaced(0, 'X(status_bar_item, "NSStatusBar", "-statusItemWithLength:", Id, long)'), METHODS),
             "parameter 1 is ('floating', 64) in GNUstep ('CGFloat'), ('integer', 64) in the table"),
            ("an NSInteger sent as a 32-bit int",
             tree(replaced(1, 'X(menu_item_set_tag, "NSMenuItem", "-setTag:", void, int)'), METHODS),
             "parameter 1 is ('integer', 64) in GNUstep"),
            ("an object where a selector goes",
             tree(replaced(2, 'X(menu_item_init, "NSMenuItem", "-initWithTitle:action:keyEquivalent:", Id, Id, '
                              'Id, Id)'), METHODS),
             "parameter 2 is ('selector',) in GNUstep"),
            ("a struct sent as its pointer",
             tree(replaced(3, 'X(window_init, "NSWindow", "-initWithContentRect:styleMask:backing:defer:", Id, '
                              'Rect*, unsigned long, unsigned long, Bool)'), METHODS),
             "parameter 1 is ('struct', 'NSRect') in GNUstep"),
            ("a BOOL sent as a long",
             tree(replaced(3, 'X(window_init, "NSWindow", "-initWithContentRect:styleMask:backing:defer:", Id, '
                              'Rect, unsigned long, unsigned long, long)'), METHODS),
             "parameter 4 is ('BOOL',) in GNUstep"),
            ("a class method sent as an instance method",
             tree(replaced(4, 'X(app_shared, "NSApplication", "-sharedApplication", Id)'), METHODS),
             "not declared for NSApplication in GNUstep (declared as the other kind of method)"),
            ("a selector the class does not have",
             tree(replaced(1, 'X(menu_item_set_tag, "NSMenuItem", "-setTagg:", void, long)'), METHODS),
             "-[NSMenuItem setTagg:]: not declared for NSMenuItem"),
            ("parameters that do not fit the selector",
             tree(replaced(1, 'X(menu_item_set_tag, "NSMenuItem", "-setTag:", void, long, long)'), METHODS),
             "the table gives 2 parameters for 1 in the selector"),
            ("a class GNUstep does not know",
             tree(replaced(1, 'X(menu_item_set_tag, "NSMenuItm", "-setTag:", void, long)'), METHODS),
             "GNUstep declares no class NSMenuItm"),
            ("a delegate method of the wrong type",
             tree(SENDS, ['X(window_should_close, "NSWindowDelegate", "-windowShouldClose:", void, Id)']),
             "-windowShouldClose: (NSWindowDelegate): returns ('BOOL',) in GNUstep"),
            ("an entry no code sends", {**tree(SENDS, METHODS), f"{MACOS}/shell.cpp": "// method::window_should_close\n"},
             "msg::status_bar_item (-[NSStatusBar statusItemWithLength:]) is never sent"),
            ("a send past the table",
             {**tree(SENDS, METHODS), f"{MACOS}/tray.cpp": "auto f = rt.msg_send;\n"},
             "tray.cpp calls objc_msgSend itself"),
        ]
        for what, files, message in cases:
            with self.subTest(what):
                result = run(files)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
