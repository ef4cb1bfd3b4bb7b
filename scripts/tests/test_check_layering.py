#!/usr/bin/env python3
"""scripts/check-layering on small trees: a clean one passes, each kind of fault fails with its own message."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "check-layering"

# A clean tree: a module in each of three folders, the seams, the composition root and the helper.
CLEAN = {
    "apps/desktop/src/base/text.h": "#pragma once\n",
    "apps/desktop/src/sys/process.h": '#pragma once\n#include "base/text.h"\n',
    "apps/desktop/src/sys/process.cpp": '#include "sys/process.h"\n#if defined(__linux__)\n#endif\n',
    "apps/desktop/src/app/state.h": '#pragma once\n#include "platform/services.h"\n#include "base/text.h"\n',
    "apps/desktop/src/cloud/http.h": '#pragma once\n#include "app/state.h"\n',
    "apps/desktop/src/cloud/http.cpp": '#include "cloud/http.h"\n#include "build_settings.h"\n',
    "apps/desktop/src/platform/services.h": '#pragma once\n#include "sys/process.h"\n',
    "apps/desktop/src/platform/shell.h": "#pragma once\n",
    "apps/desktop/src/platform/make.h": '#pragma once\n#include "platform/shell.h"\n',
    "apps/desktop/src/agent.cpp": '#include "agent.h"\n#include "cloud/http.h"\n#include "platform/make.h"\n',
    "apps/desktop/src/agent.h": "#pragma once\n",
    "apps/desktop/helper/src/daemon.cpp": '#include "base/text.h"\n#include "daemon.h"\n',
}

CASES = [
    # (what, file, its new text, a piece of the expected message)
    ("an upward include", "apps/desktop/src/app/state.h", '#include "cloud/http.h"\n', "lies above app/"),
    ("a cycle within a folder", "apps/desktop/src/cloud/extra.h", '#include "cloud/http.h"\n',
     None),  # replaced below together with http.h
    ("a bare include of a module", "apps/desktop/src/cloud/http.cpp", '#include "text.h"\n',
     "without its folder (base/text.h)"),
    ("a platform #if in the core", "apps/desktop/src/app/state.h", "#ifdef __APPLE__\n#endif\n", "platform #if"),
    ("run-time lookup outside sys/", "apps/desktop/src/cloud/http.cpp", "// dlopen\n", "run-time symbol lookup"),
    ("a macOS tool in the core", "apps/desktop/src/cloud/http.cpp", '// runs "pmset"\n', "a macOS tool"),
    ("a platform implementation's header", "apps/desktop/src/cloud/http.cpp",
     '#include "platform/linux/bus.h"\n', "platform implementation"),
    ("the edge outside the root", "apps/desktop/src/cloud/http.cpp", '#include "platform/make.h"\n',
     "only main and the composition root"),
    ("the composition root included", "apps/desktop/src/cloud/http.cpp", '#include "agent.h"\n',
     "includes the composition root"),
    ("a seam leaning on app/", "apps/desktop/src/platform/shell.h", '#include "app/state.h"\n',
     "seams lean on base/ and sys/ only"),
    ("the helper reaching past base/", "apps/desktop/helper/src/daemon.cpp", '#include "cloud/http.h"\n',
     "it links base/ alone"),
    ("a module at the root of src/", "apps/desktop/src/menu.h", "#pragma once\n", "a module at the root"),
]


def run(tree):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in tree.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)


class CheckLayering(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        result = run(CLEAN)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("layered, acyclic and portable", result.stdout)

    def test_each_fault_fails_with_its_message(self):
        for what, name, text, message in CASES:
            with self.subTest(what):
                tree = dict(CLEAN)
                if message is None:  # the cycle: extra.h and http.h include each other
                    tree[name] = text
                    tree["apps/desktop/src/cloud/http.h"] = '#pragma once\n#include "cloud/extra.h"\n'
                    message = "include cycle among core modules: cloud/http -> cloud/extra -> cloud/http"
                else:
                    tree[name] = tree.get(name, "") + text
                result = run(tree)
                self.assertEqual(result.returncode, 1, f"{what}: passed\n{result.stdout}")
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
