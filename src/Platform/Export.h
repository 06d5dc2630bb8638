#pragma once

/// Marks a function, variable or class as part of the module's binary interface. The symbol must
/// also be listed in src/exports.map, which keeps everything else out of the export table.
#define TORVIK_EXPORT __attribute__((visibility("default")))
