// The ten module items. Zero-initialised at load: no path, every table
// empty, not metric. Nothing runs when the library is loaded or unloaded.
#include "state/state.h"

namespace mensura {

char pxprop_file_path[kPathMax] = {};

CBSTree* equiv_units_ip = nullptr;
CBSTree* equiv_units_metric = nullptr;
CBSTree* units_and_dimensions = nullptr;
CBSTree* base_dimen_unit_map = nullptr;
CBSTree* project_definitions = nullptr;
CBSTree* project_selections = nullptr;
CBSTree* basis_definitions = nullptr;
CBSTree* basis_substituted = nullptr;

int project_is_metric = 0;

}  // namespace mensura
