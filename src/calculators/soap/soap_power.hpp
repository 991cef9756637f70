#pragma once
#include <cstdint>
#include <vector>

#include "calculators/soap/soap_options.hpp"

namespace nimbrel {

// Number of values the layout of `options` produces, counted block by block
// from the loops of the layout rather than from the closed form.
std::int64_t soap_layout_count(const SoapOptions& options);

// One descriptor row of F values from a coefficient block
// c[(channel*n + i)*(L+1)^2 + lm]. Throws std::logic_error, before writing,
// when the layout and F disagree.
void soap_power_spectrum(std::int32_t l_count, const SoapOptions& options, const SoapBasisTables& tables,
                         std::int64_t feature_count, const double* coefficients, double* out,
                         std::vector<double>& species_sum);

}  // namespace nimbrel
