// The ten module items. Zero-initialised at load: no path, every table
// empty, not metric. Nothing runs when the library is loaded or unloaded.
#include "state/state.h"

#include <type_traits>

#include "platform/slottree.h"

namespace mensura {

static_assert(std::is_trivially_destructible_v<Table>,
              "a table's tree is released by units_terminate, never at exit");

void Table::reset() {
  CBSTree* tree = tree_;
  tree_ = nullptr;
  slottree_delete(tree);
}

void Table::reset(std::unique_ptr<CBSTree> tree) {
  reset();
  tree_ = tree.release();
}

char pxprop_file_path[kPathMax] = {};

constinit Table equiv_units_ip;
constinit Table equiv_units_metric;
constinit Table units_and_dimensions;
constinit Table base_dimen_unit_map;
constinit Table project_definitions;
constinit Table project_selections;
constinit Table basis_definitions;
constinit Table basis_substituted;

int project_is_metric = 0;

}  // namespace mensura
