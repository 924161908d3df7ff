// Three-point interpolation and the listing objects of the properties file.
#pragma once

namespace mensura {

// The quadratic through (x1,y1), (x2,y2), (x3,y3) at X, Lagrange form.
double poly_get(double x1, double y1, double x2, double y2, double x3, double y3, double x);

// Chooses the window of three consecutive elements of the ascending LIST
// around X. T1..T3 hold kFieldMax bytes each. A list holding an element that
// does not fit in kFieldMax bytes is refused whole: "Error in interpolation",
// X1..X3 = 0, T1..T3 empty, LIST unchanged.
void poly_get_low_high(char* list, double x, double* x1, double* x2, double* x3, char* t1,
                       char* t2, char* t3);

// One-way and two-way tables of the properties file.
double poly_get_from_object(const char* object, double x);
double poly_get_from_objects(const char* base, const char* second, double x, double y);

}  // namespace mensura
