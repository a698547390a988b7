#pragma once

namespace quillmar {

// One labelling run from the settings in the working directory; returns the
// exit status, which is 0 on every path.
int runQuillmar();

}  // namespace quillmar
