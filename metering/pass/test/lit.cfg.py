import os

import lit.formats

config.name = "kav-metering-pass"
config.test_format = lit.formats.ShTest(True)
config.suffixes = [".ll"]
config.test_source_root = os.path.dirname(__file__)
config.substitutions.append(("%opt", f"{config.kav_opt} -load-pass-plugin={config.kav_pass_plugin}"))
config.substitutions.append(("FileCheck", config.kav_filecheck))
