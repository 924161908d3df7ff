// The process-wide module state: the properties path, the eight unit tables
// and the project's metric flag. Only the lifecycle code loads, replaces and
// releases the tables; everything else reads them.
#pragma once
#include "platform/limits.h"

namespace mensura {

class CBSTree;

extern char pxprop_file_path[kPathMax];

extern CBSTree* equiv_units_ip;        // "Equivalent Units ip": presence of a unit name
extern CBSTree* equiv_units_metric;    // "Equivalent Units metric"
extern CBSTree* units_and_dimensions;  // "Units and dimensions": unit -> dimension
extern CBSTree* base_dimen_unit_map;   // "BaseDimenUnitMap": unit -> dimension object
extern CBSTree* project_definitions;   // project: defined unit -> definition value
extern CBSTree* project_selections;    // project: dimension -> selected unit
extern CBSTree* basis_definitions;     // basis: U[C] -> definition value
extern CBSTree* basis_substituted;     // basis: sub-unit -> value whose unit part names U

extern int project_is_metric;

}  // namespace mensura
