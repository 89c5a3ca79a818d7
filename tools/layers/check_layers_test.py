"""The layer check catches what it is there to catch, on small planted trees."""

import io
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

import check_layers


def run_on(files: dict[str, str]) -> tuple[int, list[str]]:
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        for rel, text in files.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        out = io.StringIO()
        with redirect_stdout(out), redirect_stderr(io.StringIO()):
            status = check_layers.main(["--root", str(root)])
        return status, out.getvalue().splitlines()


CLEAN = {
    "base/file/file.cpp": '#include <unistd.h>\n#include "base/file/file.h"\n',
    "base/file/file.h": "",
    "platform/audio/pulse.cpp": '#include <pulse/pulseaudio.h>\n#include "base/file/file.h"\n',
    "src/settings/settings.cpp": '#include "base/file/file.h"\n#include "platform/audio/pulse.h"\n'
                                 '#include "managers/model/model.h"\n#include <vector>\n',
    "src/managers/model/model.h": "",
    "src/settings/settings_test.cpp": '#include <gtest/gtest.h>\n#include "tests/support/temp_dir.h"\n'
                                      '#include <unistd.h>\n',
    "src/lib/startup/startup.cpp": '#include "settings/settings.h"\n',
    "entry/main.cpp": '#include "src/lib/startup/startup.h"\nint main() { std::_Exit(0); }\n',
    "hub-client/src/pool.h": "const Token& abort() const { return abort_; }\nbool f() { return pool.abort().x(); }\n",
    "tests/support/temp_dir.h": "#include <gtest/gtest.h>\n#include <unistd.h>\n",
    # Includes that go both ways within one module, or from a test, make no cycle.
    "src/settings/detail/reader.h": '#include "settings/settings.h"\n',
    "src/settings/settings.h": '#include "settings/detail/reader.h"\n',
    "src/managers/model/model_test.cpp": '#include "settings/settings.h"\n',
    "src/managers/model/CMakeLists.txt": "add_library(vumo_model model.cpp)\n",
    "src/settings/CMakeLists.txt": "add_library(vumo_settings settings.cpp)\n"
                                   "target_link_libraries(vumo_settings PUBLIC vumo_file PRIVATE fmt::fmt)\n",
    "base/file/CMakeLists.txt": "add_library(vumo_file file.cpp)\n",
    "tests/support/CMakeLists.txt": "add_library(vumo_test_support_temp_dir INTERFACE)\n",
    # The command surface over the modules whose types it carries.
    "ipc/dispatcher.h": '#include "settings/settings.h"\n#include "platform/audio/pulse.h"\n',
    "src/app_context/capabilities.h": "",
    "src/app_context/app_context.h": '#include "ipc/dispatcher.h"\n',
    # Screens share a type and a hook through a file below them; a test may import any of them.
    "ui/src/onboarding/models.tsx": 'import { useOnboarding } from "./store";\n',
    "ui/src/onboarding/store.ts": 'import { api } from "../../shared/bindings";\n',
    "ui/shared/bindings.ts": "export const api = 1;\n",
    "ui/src/onboarding/Demo.tsx": 'import type { OnboardingModels } from "./models";\n',
    "ui/src/onboarding/Flow.tsx": 'import { DemoScreen } from "./Demo";\nimport { useOnboardingModels } from "./models";\n'
                                  'const Lazy = lazy(() => import("./Practice"));\n',
    "ui/src/onboarding/Practice.tsx": 'export {\n  useTargetStatus,\n} from "./models";\n',
    "ui/src/onboarding/screens.test.tsx": 'import { Flow } from "./Flow";\n',
    "ui/src/onboarding/models.test.ts": 'import { Flow } from "./Flow";\n',
}


class LayerCheckTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_ladder_passes(self):
        self.assertEqual(run_on(CLEAN), (0, []))

    def test_each_planted_violation_is_caught_and_named(self):
        cases = [
            ("os header in an application module",
             {"src/settings/settings.cpp": "#include <fcntl.h>\n"}, "src/settings/settings.cpp:1: <fcntl.h>"),
            ("toolkit header in an application module",
             {"src/tray/tray.cpp": "#include <gtk/gtk.h>\n"}, "src/tray/tray.cpp:1: <gtk/gtk.h>"),
            ("os header in base outside its file layer",
             {"base/json/value.cpp": "#include <sys/stat.h>\n"}, "base/json/value.cpp:1: <sys/stat.h>"),
            ("platform reaching up into the application",
             {"platform/audio/pulse.cpp": '#include "settings/settings.h"\n'},
             "platform/audio/pulse.cpp:1: \"settings/settings.h\" is in layer app"),
            ("base reaching up into the platform",
             {"base/file/file.h": '#include "platform/audio/pulse.h"\n'},
             "base/file/file.h:1: \"platform/audio/pulse.h\" is in layer platform"),
            ("an application module reaching the composition root",
             {"src/settings/settings.cpp": '#include "lib/startup/startup.h"\n'},
             "src/settings/settings.cpp:1: \"lib/startup/startup.h\" is in the composition root"),
            ("GoogleTest in a product header",
             {"src/managers/model/model_support.h": "#include <gtest/gtest.h>\n"},
             "<gtest/gtest.h> belongs to tests"),
            ("test support included by product code",
             {"src/managers/model/model.h": '#include "tests/support/temp_dir.h"\n'}, "is test code"),
            ("a library ending the process",
             {"src/settings/settings.cpp": "void f() {\n  std::abort();\n}\n"},
             "src/settings/settings.cpp:2: ends the process"),
            ("a library exiting",
             {"platform/audio/pulse.cpp": "void f() { if (x) _Exit(code); }\n"},
             "platform/audio/pulse.cpp:1: ends the process"),
            ("an application module reaching a helper kept in the composition root",
             {"src/lib/data_dir.h": "", "src/managers/model/model.cpp": '#include "lib/data_dir.h"\n'},
             "src/managers/model/model.cpp:1: \"lib/data_dir.h\" is in the composition root"),
            ("two modules including each other",
             {"src/managers/model/model.h": '#include "settings/settings.h"\n'},
             "src/managers/model -> src/settings -> src/managers/model: modules include each other in a cycle "
             "(src/managers/model/model.h:1 includes \"settings/settings.h\"; "
             "src/settings/settings.cpp:3 includes \"managers/model/model.h\")"),
            ("a cycle through three modules, named once",
             {"src/managers/model/model.h": '#include "tray/tray.h"\n',
              "src/tray/tray.h": '#include "settings/settings.h"\n'},
             "src/managers/model -> src/tray -> src/settings -> src/managers/model: modules include each other"),
            ("two modules of one top folder including each other",
             {"src/managers/history/CMakeLists.txt": "add_library(vumo_history history.cpp)\n",
              "src/managers/history/history.h": '#include "managers/model/model.h"\n',
              "src/managers/model/model.cpp": '#include "managers/history/history.h"\n'},
             "src/managers/history -> src/managers/model -> src/managers/history"),
            ("the command surface reaching up into the application context",
             {"ipc/shell_invoke.h": '#include "app_context/capabilities.h"\n'},
             "ipc/shell_invoke.h:1: \"app_context/capabilities.h\" is in the application context"),
            ("two screens importing each other through a type",
             {"ui/src/onboarding/models.tsx": 'import { useOnboarding } from "./store";\n'
                                              'import type { Step } from "./Flow";\n'},
             "ui/src/onboarding/Demo.tsx -> ui/src/onboarding/models.tsx -> ui/src/onboarding/Flow.tsx -> "
             "ui/src/onboarding/Demo.tsx: files import each other in a cycle (ui/src/onboarding/Demo.tsx:1 imports "
             "\"./models\"; ui/src/onboarding/models.tsx:2 imports \"./Flow\"; ui/src/onboarding/Flow.tsx:1 imports "
             "\"./Demo\")"),
            ("a cycle through a re-export and a lazy import",
             {"ui/src/onboarding/Practice.tsx": 'export {\n  Flow,\n} from "./Flow";\n'},
             "ui/src/onboarding/Flow.tsx -> ui/src/onboarding/Practice.tsx -> ui/src/onboarding/Flow.tsx: files import "
             "each other in a cycle (ui/src/onboarding/Flow.tsx:3 imports \"./Practice\"; "
             "ui/src/onboarding/Practice.tsx:3 imports \"./Flow\")"),
            ("an upward link",
             {"platform/audio/CMakeLists.txt": "add_library(vumo_audio pulse.cpp)\n"
                                               "target_link_libraries(vumo_audio PRIVATE vumo_settings)\n"},
             "vumo_audio (layer platform) links vumo_settings (layer app)"),
            ("a product target linking test support",
             {"src/settings/CMakeLists.txt": "add_library(vumo_settings settings.cpp)\n"
                                             "target_link_libraries(vumo_settings vumo_test_support_temp_dir)\n"},
             "links vumo_test_support_temp_dir, which is test or tool code"),
        ]
        for name, planted, expected in cases:
            with self.subTest(name):
                status, lines = run_on({**CLEAN, **planted})
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(expected, lines[0])


if __name__ == "__main__":
    unittest.main()
