#pragma once
// The report types that the run configuration holds.
#include "report/labels.hpp"
#include "report_enums.hpp"
