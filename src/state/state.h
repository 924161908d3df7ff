// The process-wide module state: the properties path, the eight unit tables
// and the project's metric flag. Only the lifecycle code loads, replaces and
// releases the tables; everything else reads them.
#pragma once
#include <cstddef>
#include <memory>

#include "platform/limits.h"

namespace mensura {

class CBSTree;

// One module table: it owns its tree, or holds none. Readers use the tree
// as a plain pointer, under the state lock (state/guard.h), and never keep
// it past their hold. Trivially destructible on purpose: nothing runs when
// the library is unloaded or the process exits, where other threads may
// still be reading; units_terminate releases the trees.
class Table {
 public:
  constexpr Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  CBSTree* get() const { return tree_; }
  operator CBSTree*() const { return tree_; }
  CBSTree* operator->() const { return tree_; }

  // Empties the table, then releases the tree it held.
  void reset();
  // Releases the tree held, then holds TREE (or none).
  void reset(std::unique_ptr<CBSTree> tree);
  Table& operator=(std::unique_ptr<CBSTree> tree) {
    reset(std::move(tree));
    return *this;
  }
  Table& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

 private:
  CBSTree* tree_ = nullptr;
};

// The tree is the table's: releasing it through its plain pointer would
// leave the table holding a released tree.
void slottree_delete(const Table&) = delete;

extern char pxprop_file_path[kPathMax];

extern Table equiv_units_ip;        // "Equivalent Units ip": presence of a unit name
extern Table equiv_units_metric;    // "Equivalent Units metric"
extern Table units_and_dimensions;  // "Units and dimensions": unit -> dimension
extern Table base_dimen_unit_map;   // "BaseDimenUnitMap": unit -> dimension object
extern Table project_definitions;   // project: defined unit -> definition value
extern Table project_selections;    // project: dimension -> selected unit
extern Table basis_definitions;     // basis: U[C] -> definition value
extern Table basis_substituted;     // basis: sub-unit -> value whose unit part names U

extern int project_is_metric;

}  // namespace mensura
