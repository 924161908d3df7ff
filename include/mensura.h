/*
 * mensura.h - the C interface of libmensura, a units-of-measure library.
 *
 * All unit knowledge comes from object files (".rvx" text files): a
 * properties file named once by units_initialize, and per project a project
 * file and a basis file. Paths are given without the ".rvx" extension.
 *
 * Texts are 8-bit and NUL-terminated. Unit names compare ignoring ASCII
 * letter case. Results: 1 (or non-zero) for success, 0 for failure, unless
 * a function says otherwise.
 *
 * Threads: every function may be called from any number of threads at
 * once; each call's result is that of some order of the same calls made one
 * at a time. The module state is one for the process: loading and unloading
 * wait until no call is reading the tables, and a call beside them sees the
 * tables before or after, never in between. Conversions on a properties
 * file held open (units_open) take no lock once a pair has been converted
 * in the calling thread. Calls on one object file are serialized within the
 * process, as writes already are between processes. Each family's banner
 * says what this means for it.
 *
 * Limits (each counts the terminating NUL):
 *   MENSURA_PATH_MAX       512   a properties path with ".rvx"
 *   MENSURA_NAME_MAX       128   unit, base unit, dimension and lookup names
 *   MENSURA_ELEMENT_MAX    256   one element of a lookup column
 *   MENSURA_LIST_MAX     65536   a whole lookup column
 *   MENSURA_VALUE_MAX     1024   a number-and-units attribute value
 *   MENSURA_FIELD_MAX      300   a formatted value, a listing, a listing element
 *   MENSURA_FILE_MAX  268435456   an object file, in bytes (no NUL counted:
 *                                 a larger file is refused before it is read)
 * A longer text is refused, never truncated into a different one.
 */
#ifndef MENSURA_H
#define MENSURA_H

#include <stddef.h>

#if defined(MENSURA_BUILDING) && defined(__GNUC__)
#define MENSURA_API __attribute__((visibility("default")))
#else
#define MENSURA_API
#endif

/* The version of this header: MAJOR.MINOR.PATCH. units_version gives the
 * library's, which may differ when a host runs with another build. */
#define MENSURA_VERSION_MAJOR 0
#define MENSURA_VERSION_MINOR 1
#define MENSURA_VERSION_PATCH 0
#define MENSURA_VERSION "0.1.0"

#define MENSURA_PATH_MAX 512
#define MENSURA_NAME_MAX 128
#define MENSURA_ELEMENT_MAX 256
#define MENSURA_LIST_MAX 65536
#define MENSURA_VALUE_MAX 1024
#define MENSURA_FIELD_MAX 300
#define MENSURA_FILE_MAX 268435456

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Module state and the properties file
 *
 * Threads: the loads and unloads (units_initialize, units_terminate,
 * units_load_project, units_unload_project, units_load_basis_only,
 * units_unload_basis_only) each wait until no other call is reading the
 * tables, and other calls wait while one runs: no call ever sees a half-made
 * table. units_terminate releases the calling thread's kept plans and
 * failure text; other threads' go when those threads end.
 * ------------------------------------------------------------------------ */

/* Loads the four tables of the properties file PATH (without ".rvx"):
 * "Equivalent Units ip", "Equivalent Units metric", "Units and dimensions",
 * "BaseDimenUnitMap", and keeps PATH for later conversions. Returns 1 when
 * all four were loaded. Returns 0 for a null, empty or overlong path or a
 * missing file or one that is not a regular file (nothing changes; the
 * reason is in units_last_error); for a file that cannot be opened (the
 * path is kept, the tables are unchanged); and for a file that lacks an
 * object or when memory ran out (the path is kept, the tables loaded before
 * the failure are empty, the others unchanged). Every way out closes what
 * the call opened. When units_open holds the previous properties file and
 * PATH names another, those holds end first (held writes are committed);
 * if that commit fails, returns 0 with nothing else changed. */
MENSURA_API int units_initialize(const char *path);

/* Releases every table. The properties path and the unit type survive. */
MENSURA_API void units_terminate(void);

/* Loads a project file ("units of measure" with "unit type", "definitions",
 * "selections") and, when BASIS_PATH is neither null nor empty, the basis
 * tables (a basis file that cannot be read leaves them empty). Paths are
 * given without ".rvx". The project and basis tables are emptied first.
 * Returns 1 when "units of measure" and a non-empty "unit type" were read;
 * else 0, with the project and basis tables empty and the unit type
 * unchanged (when memory ran out, what was loaded before stays). A null or
 * empty PROJECT_PATH gives 0 and changes nothing. */
MENSURA_API int units_load_project(const char *project_path, const char *basis_path);

/* Releases the project and basis tables. */
MENSURA_API void units_unload_project(void);

/* Reloads the basis tables alone from BASIS_PATH (null or empty: leaves them
 * empty). Always returns 1. */
MENSURA_API int units_load_basis_only(const char *basis_path);

/* Releases the basis tables. */
MENSURA_API void units_unload_basis_only(void);

/* 1 when the loaded project's "unit type" is "metric" (any case), else 0. */
MENSURA_API int units_get_unit_type(void);

/* Holds the properties file open over a run of conversions; opens nest, so
 * each successful units_open wants one units_close. The count is one for
 * the process: an open in one thread and a close in another balance, and a
 * write held for the file is committed by whichever close ends the last
 * open (it gives that close's result). Returns non-zero on
 * success; on failure sends "An error occurred in processing an object
 * file UN21" and returns 0. */
MENSURA_API int units_open(void);

/* Ends a units_open. Returns non-zero on success; when the file was not
 * open, or the last close could not commit writes held for the file, sends
 * "An error occurred in processing an object file UN3" and returns 0. */
MENSURA_API int units_close(void);

/* Non-zero while the properties file is open. */
MENSURA_API int units_is_open(void);

/* Copies the properties path into BUFFER (at least MENSURA_PATH_MAX bytes)
 * and returns 1; returns 0, writing nothing, for a null buffer or when no
 * path was set. */
MENSURA_API int units_get_pxprop_file(char *buffer);

/* ------------------------------------------------------------------------
 * Conversion
 *
 * Threads: conversions run side by side. While the properties file is held
 * open, units_adjust, units_adjust_many, units_convert, units_convert_many
 * and units_factor_ver2_lookup_WireSizes of a pair the calling thread has
 * converted before take no lock at all; a first conversion, or one after a
 * load or a change to the properties file, reads the tables under a lock
 * readers share. A conversion beside a load gives the answer of the tables
 * before the load or after it. units_get_user_units may wait for other
 * calls once, when it renames a basis entry.
 * ------------------------------------------------------------------------ */

/* Converts *INPUT in unit FROM into unit TO and stores it in *OUTPUT (which
 * may be INPUT itself). A conversion by factors and offsets gives the double
 * nearest the exact value of *INPUT x factor + offset, computed from the
 * decimal texts of the data (and a definition's factor applies as a second
 * step, itself the double nearest its exact value). ROUNDING "round" (any
 * case) rounds the result; null or any other text leaves it unrounded. OFFSET "b" (any case) applies
 * additive offsets (temperatures); null or any other text does not.
 * UNIT_BUFFER (at least MENSURA_NAME_MAX bytes, not overlapping FROM or TO)
 * ends holding TO. Returns 0, writing nothing, for a null or empty unit
 * name, a name of MENSURA_NAME_MAX bytes or more, a null value pointer or a
 * null UNIT_BUFFER, and when memory ran out; else 1, also when nothing was
 * converted. units_convert tells those cases apart; here they show only in
 * the output:
 *   - no table knew a unit: *OUTPUT keeps what it held (*INPUT when both
 *     are one variable), still multiplied by the factors of any project or
 *     basis definition that was resolved (KFT to an unknown unit turns -1
 *     into -1000);
 *   - units of different dimensions: *INPUT, unrounded, times those factors;
 *   - a value a lookup table does not answer (a row whose value is "nan",
 *     as between two wire gauges): NaN.
 * Order of the steps: the conversion (and its rounding) first, then the
 * definition factors, so a factor can leave the result unrounded; but when
 * INPUT and OUTPUT are one variable and TO is an equivalent unit, the
 * factors come first and the rounding applies to the final value (1.234
 * KFT to M with "round": 380 into another variable, 376 in place). */
MENSURA_API int units_adjust(const char *from, const char *to, const double *input,
                             double *output, char *unit_buffer, const char *rounding,
                             const char *offset);

/* The project base unit of UNIT. Copies UNIT into UNIT_BUFFER (at least
 * MENSURA_NAME_MAX bytes) and sets *OUTPUT = *INPUT; for an equivalent unit
 * returns 1; for a project-defined unit writes the base unit and
 * *INPUT x factor and returns 1; otherwise (also for a base unit that
 * would not fit) returns 0 with UNIT and *INPUT written. A null argument or
 * a UNIT of MENSURA_NAME_MAX bytes or more gives 0 with nothing written. */
MENSURA_API int units_get_eq_2(const char *unit, char *unit_buffer, const double *input,
                               double *output);

/* Reverse search: the first project (then basis) definition resting on the
 * base unit UNIT. UNIT_BUFFER (at least MENSURA_NAME_MAX bytes) holds a
 * context text on entry (empty: project definitions only) and the defined
 * unit on return. DIRECTION non-zero divides by the factor, 0 multiplies.
 * Returns 1 when found; 0 otherwise with buffer and output untouched (also
 * for a null argument, or a name that would not fit the buffer), except
 * for a definition found under an empty name: 0 with UNIT in the buffer. A
 * basis entry found under "U[C]" is renamed "U" for as long as the basis
 * tables stay loaded. ROUNDING and OFFSET are accepted and not used. */
MENSURA_API int units_get_user_units(int direction, const char *unit, char *unit_buffer,
                                     const double *input, double *output,
                                     const char *rounding, const char *offset);

/* Resolves the defined unit UNIT to its base unit: UNIT_BUFFER (at least
 * MENSURA_NAME_MAX bytes) holds the context unit on entry and the base unit
 * on return, and *OUTPUT = *INPUT / factor; returns 1. When UNIT is not
 * defined (or its base unit would not fit) returns 0 with UNIT in the buffer
 * and *OUTPUT untouched. A null argument or a UNIT of MENSURA_NAME_MAX bytes
 * or more gives 0 with nothing written. ROUNDING and OFFSET are not used. */
MENSURA_API int units_adjust_sim_units(const char *unit, char *unit_buffer,
                                       const double *input, double *output,
                                       const char *rounding, const char *offset);

/* The sub-unit of UNIT from "Standard Basis Units Substituted" (the first
 * entry whose unit part is UNIT, ignoring case), copied into BUFFER of SIZE
 * bytes; returns 1. Returns 0 when there is none, for a null argument or a
 * SIZE below 1 (buffer untouched), and when it does not fit (buffer left
 * empty). */
MENSURA_API int units_get_sub_unit(const char *unit, char *buffer, int size);

/* Copies the dimension of UNIT ("BaseDimenUnitMap") into BUFFER (at least
 * MENSURA_NAME_MAX bytes). Leaves BUFFER unchanged for a null argument, a
 * unit without a dimension, and a dimension of MENSURA_NAME_MAX bytes or
 * more. */
MENSURA_API void units_get_dimension(const char *unit, char *buffer);

/* Translates ENTRY of unit FROM's column of the pair's lookup object into
 * the entry at the same position of unit TO's column (texts compared
 * ignoring case). OUTPUT holds at least MENSURA_ELEMENT_MAX bytes or
 * strlen(ENTRY) + 1, whichever is more. Returns 1 with the entry found;
 * 0 otherwise, OUTPUT then holding a copy of ENTRY when the units have
 * different dimensions or no table, else left unchanged. */
MENSURA_API int units_factor_ver2_lookup_WireSizes(const char *from, const char *to,
                                                   const char *entry, char *output);

/* ------------------------------------------------------------------------
 * Numbers with units in object files
 *
 * Threads: calls on one file are serialized within the process (calls on
 * different files run side by side), so each of these functions is whole:
 * a write is committed by its own call, and ob_adjust_and_add reads,
 * converts and writes with no other thread's call on the file in between.
 * Only while the file is held open elsewhere (units_open, for the
 * properties file) is a write held for the last close.
 * ------------------------------------------------------------------------ */

/* Reads a number-and-units value ("12.500000\nFT") from attribute ATTRIBUTE
 * of object OBJECT of file PATH. *NUMBER receives the number and UNIT
 * (at least MENSURA_NAME_MAX bytes) the unit name, empty when there is none.
 * Returns 1 when a usable number was read; 0 for a null argument or a
 * missing attribute (*NUMBER 0, UNIT empty), an empty or unconvertible
 * value, or a listed number equal to 0 (UNIT then holds the unit read, and
 * *NUMBER what atof reads from the value), and for a value whose number or
 * unit does not fit its buffer (*NUMBER 0, UNIT empty). */
MENSURA_API int ob_get_number_and_units(const char *path, const char *object,
                                        const char *attribute, double *number, char *unit);

/* Reads as ob_get_number_and_units and converts the number in place into
 * UNIT (offsets applied, no rounding). Returns 0 when the read gives 0
 * (*NUMBER then as that read leaves it), else 1, also when no conversion
 * took place (a value without a unit, a null or unknown UNIT: *NUMBER is
 * the number read). */
MENSURA_API int ob_get_and_adjust(const char *path, const char *object,
                                  const char *attribute, double *number, const char *unit);

/* Writes NUMBER and UNIT as "NUMBER\nUNIT" into the attribute (creating the
 * file and object as needed) and commits it. The number is stored as "%f"
 * gives it when that reads back as the same double ("12.500000"), else in
 * the shortest text that does ("0.3333333333333333", "1e-07"), so it always
 * reads back whole. Returns 1 when the value reached the file; 0 for a null
 * argument, a NUMBER that is an infinity or a NaN, a UNIT that holds a line
 * feed or has MENSURA_NAME_MAX bytes or more (it could not be read back;
 * nothing is written), a text that does not fit in MENSURA_FIELD_MAX
 * bytes, a file that cannot be opened for update, or a
 * failed write or commit (the file then keeps its old content). While the
 * file is held open (an open of the host's, or units_open for the
 * properties file), 1 means the value was accepted and is held: it is
 * committed at the last close, whose result reports the commit. */
MENSURA_API int ob_add_number_and_units(const char *path, const char *object,
                                        const char *attribute, double number,
                                        const char *unit);

/* Writes NUMBER (in UNIT) into the attribute in the unit it already
 * carries, converted and rounded (as units_convert with "round" and "b";
 * UNIT equal to that unit, ignoring case, gets the rounding alone); an
 * attribute without a unit receives NUMBER and UNIT as given. The number is
 * stored as ob_add_number_and_units stores it. *NUMBER_OUT and UNIT_OUT (at
 * least MENSURA_NAME_MAX bytes) receive what was written. Returns 1 when the
 * value reached the file (while the file is held open: accepted, committed
 * at the last close, as ob_add_number_and_units). Returns 0, writing
 * nothing, when UNIT does not convert into the attribute's unit (unknown,
 * empty, of another dimension, a result that is not finite): the outputs
 * then hold the value read and units_last_error says why. Returns 0 when
 * the write failed (the outputs hold what was meant to be written), and for
 * a null argument or a unit name that does not fit UNIT_OUT or holds a line
 * feed (then nothing is written and UNIT_OUT is empty). */
MENSURA_API int ob_adjust_and_add(const char *path, const char *object,
                                  const char *attribute, double number, const char *unit,
                                  double *number_out, char *unit_out);

/* Writes three fixed demonstration objects into file PATH. Returns the
 * result of the closing commit: 0 when it failed, or when PATH is null or
 * cannot be opened for update. While the file is held open, the writes are
 * held and the result is that of a close that commits nothing (1); the last
 * close's result reports the commit. */
MENSURA_API int ob_display_rect2(const char *path);

/* ------------------------------------------------------------------------
 * Interpolation
 *
 * Threads: poly_get and poly_get_low_high touch only their arguments.
 * poly_get_from_object and poly_get_from_objects run side by side; while
 * the properties file is held open, a listing object the calling thread
 * has interpolated before is read from what that thread kept of it, with
 * no lock (poly_get_from_objects still reads the base listing under the
 * file's lock). A write held for the file or a load makes them read it
 * afresh.
 * ------------------------------------------------------------------------ */

/* The quadratic through (x1,y1), (x2,y2), (x3,y3), evaluated at X; at a
 * tabulated abscissa exactly its ordinate. The abscissas must differ (two
 * equal ones give an infinity or a NaN). */
MENSURA_API double poly_get(double x1, double y1, double x2, double y2, double x3,
                            double y3, double x);

/* Chooses from the ascending list LIST (elements separated by line feeds;
 * modified: the elements up to the window's last are taken off) the three
 * consecutive entries around X. X1..X3 receive their numbers, T1..T3
 * (MENSURA_FIELD_MAX bytes each) their texts. Fewer than three elements:
 * "Error in interpolation" is sent, missing entries are 0 and "". A list
 * with an element of MENSURA_FIELD_MAX bytes or more is refused whole: the
 * message, X1..X3 = 0, T1..T3 empty, LIST unchanged. A null LIST counts as
 * empty; a null output pointer makes the call do nothing. */
MENSURA_API void poly_get_low_high(char *list, double x, double *x1, double *x2, double *x3,
                                   char *t1, char *t2, char *t3);

/* Interpolates the one-way listing object OBJECT of the properties file at
 * X: "Listing" holds the ascending abscissas, and the attribute named by
 * each listed text its ordinate. Returns 0 when OBJECT is null or no
 * properties file is set. An unreadable "Listing"
 * (missing, or MENSURA_FIELD_MAX bytes or more) sends " Error in object
 * name ", sets units_last_error to a text naming the file and the object,
 * and goes on with an empty one; an unreadable ordinate counts as 0. The
 * two-way form below does the same for each object it reads. */
MENSURA_API double poly_get_from_object(const char *object, double x);

/* Interpolates the two-way table BASE at (X, Y): the objects
 * "BASE - SECOND=T" for each listed T of BASE, each interpolated at Y, then
 * those results at X. Returns 0 when an argument is null or no properties
 * file is set. An unreadable base "Listing" sends " Error in
 * object names "; a composed name that does not fit in MENSURA_FIELD_MAX
 * bytes is an unreadable object. */
MENSURA_API double poly_get_from_objects(const char *base, const char *second, double x,
                                         double y);

/* ------------------------------------------------------------------------
 * Extras
 *
 * Threads: units_last_error is the calling thread's own; the message
 * handler may be changed while other threads convert (see below).
 * ------------------------------------------------------------------------ */

/* The library's version, "MAJOR.MINOR.PATCH" (MENSURA_VERSION of the header
 * it was built with). A constant text, never null. */
MENSURA_API const char *units_version(void);

/* The text of the calling thread's last failure: of an object file
 * ("file:line:column: reason" for a parse error, the system's reason for an
 * I/O error) or of a checked conversion (a sentence naming the units); ""
 * when none. Each thread has its own. A success does not clear it. The
 * text stays valid until that thread's next call into the library. */
MENSURA_API const char *units_last_error(void);

/* Receives each of the library's messages (without a line feed) instead of
 * standard error. */
typedef void (*units_message_handler)(const char *message, void *context);

/* Installs HANDLER (null restores standard error); CONTEXT is passed back.
 * Messages are delivered on the thread that meets them, possibly several at
 * once, with no lock of the library held (the handler may call in). When
 * this returns, no other thread is still inside the previous handler
 * (called from inside a handler it returns without waiting). */
MENSURA_API void units_set_message_handler(units_message_handler handler, void *context);

/* The unit to use for a side a caller leaves unnamed, chosen from UNIT by
 * the project's selections and the equivalent-unit tables. Returns 1 when
 * BUFFER (SIZE bytes; it may be UNIT itself) holds the chosen unit; 0, with
 * BUFFER untouched, for a null or empty UNIT, a UNIT of MENSURA_NAME_MAX
 * bytes or more, a null BUFFER, a SIZE of 0, or a choice that does not fit. */
MENSURA_API int units_select_unit(const char *unit, char *buffer, size_t size);

/* For every i < COUNT exactly what units_adjust(FROM, TO, &INPUT[i],
 * &OUTPUT[i], ...) gives (INPUT == OUTPUT means the same-variable order),
 * resolving the units and reading the properties file once. Same results
 * as units_adjust; when memory ran out, 0 with the unit buffer untouched
 * and the outputs from the value that failed on left as they were. */
MENSURA_API int units_adjust_many(const char *from, const char *to, const double *input,
                                  double *output, size_t count, char *unit_buffer,
                                  const char *rounding, const char *offset);

/* ------------------------------------------------------------------------
 * Checked conversion
 * ------------------------------------------------------------------------ */

/* Results of units_convert and units_convert_many. */
typedef enum units_status {
  UNITS_OK = 0,                 /* converted */
  UNITS_UNKNOWN_FROM = 1,       /* no table knows the from-unit, or its dimension
                                   object gives it no factor */
  UNITS_UNKNOWN_TO = 2,         /* the same for the to-unit */
  UNITS_DIMENSION_MISMATCH = 3, /* the units are of different dimensions */
  UNITS_OUTSIDE_TABLE = 4,      /* a pair that converts by lookup table alone,
                                   and the value is beyond its table */
  UNITS_BAD_ARGUMENT = 5,       /* a null, empty or overlong (MENSURA_NAME_MAX bytes
                                   or more) unit name, a null pointer, or arrays
                                   that overlap without being one */
  UNITS_NO_MEMORY = 6,          /* memory ran out */
  UNITS_NOT_FINITE = 7,         /* the value is an infinity or a NaN, or the
                                   result is beyond the range of a double */
  UNITS_NO_PROPERTIES = 8       /* the properties file is missing, empty or
                                   cannot be read */
} units_status;

/* Converts *INPUT in unit FROM into unit TO by exactly the rules of
 * units_adjust (project and basis definitions, equivalent units, lookup
 * tables, offsets with OFFSET "b", rounding with ROUNDING "round"; INPUT ==
 * OUTPUT means the one-variable order) and, on success, stores in *OUTPUT
 * bit for bit what units_adjust would store, and returns UNITS_OK. On any
 * other status *OUTPUT is not written and units_last_error holds a sentence
 * naming the units (and their dimensions, or the table's range). Two equal
 * names convert only for a unit some table knows.
 * Where the data's names find nothing (an unknown unit), FROM and TO are
 * also read as people type them: aliases ("feet", "°C"), SI prefixes
 * ("GW"), and expressions ("BTU/(LB*F)", "M/S^2", "1/S"), converting by
 * their dimension makes (docs/unit-expressions.md). A text that means no
 * unit gives UNITS_UNKNOWN_FROM or _TO, and units_last_error names the
 * character where it fails; units of different makes give
 * UNITS_DIMENSION_MISMATCH. units_adjust never reads units this way. */
MENSURA_API int units_convert(const char *from, const char *to, const double *input,
                              double *output, const char *rounding, const char *offset);

/* units_convert for every i < COUNT (INPUT == OUTPUT means the one-variable
 * order, as units_adjust_many), the units resolved once. Every value is
 * checked before any is written: on a failure OUTPUT is left whole, and
 * *FAILED (when FAILED is not null) receives the index of the value that
 * failed (0 for a failure of the pair itself or of the arguments); on
 * success it receives COUNT. Arrays that overlap without being one are a
 * bad argument. COUNT 0 checks the pair alone. */
MENSURA_API int units_convert_many(const char *from, const char *to, const double *input,
                                   double *output, size_t count, const char *rounding,
                                   const char *offset, size_t *failed);

/* units_convert for a value typed as text: TEXT is one decimal number
 * (blanks around it allowed), and a conversion by factors and offsets
 * starts from its exact value, so "233.15" KELVIN gives exactly -40
 * FAHRENHEIT and "25.4" MM exactly 1 IN. Lookup tables and the rounding
 * rule see the double nearest TEXT, as units_convert would. A TEXT that
 * strtod reads whole but that is no decimal (inf, nan, hexadecimal) is
 * converted as its double. Statuses and *OUTPUT as units_convert, and
 * UNITS_BAD_ARGUMENT, nothing written, for a null TEXT or one that is not
 * a number. */
MENSURA_API int units_convert_text(const char *from, const char *to, const char *text,
                                   double *output, const char *rounding, const char *offset);

/* A short constant text for a status ("converted", "unknown from-unit",
 * ...; "unknown status" for any other number). Never null. */
MENSURA_API const char *units_status_text(int status);

/* ------------------------------------------------------------------------
 * Queries: what the data holds
 *
 * Each answers with a text of records, one a line (each line ends in a line
 * feed), fields separated by tabs. A query copies the text with its NUL into
 * BUFFER when SIZE bytes hold it, and always returns the bytes the whole
 * text needs (NUL included): a result above SIZE means BUFFER was left
 * untouched, so call again with a buffer that large (BUFFER may be null
 * with SIZE 0 to ask for the size). A result of 0 is a refusal: a null
 * argument, a unit text that means no unit, or memory that ran out, with
 * the reason in units_last_error; BUFFER is then untouched.
 * ------------------------------------------------------------------------ */

/* The dimensions, in the data's order: NAME, MAKE, SIZE a line. MAKE is the
 * dimension in base quantities (length, mass, time, temperature, amount,
 * current, luminosity, angle: "length^2 mass time^-2", "1" for a pure
 * number) and SIZE the SI size of its common measure as the data writes it;
 * both are empty for a dimension the data gives no make. */
MENSURA_API size_t units_list_dimensions(char *buffer, size_t size);

/* The units of DIMENSION (letter case ignored), in the data's order: NAME,
 * FACTOR, OFFSET, DEFINITION a line. FACTOR is the factor's text (units in
 * one common measure; empty for a unit that converts only by table),
 * OFFSET the additive offset in shortest form (empty when none), and
 * DEFINITION the data's definition text (may be empty). 0 for a dimension
 * without units. */
MENSURA_API size_t units_list_units(const char *dimension, char *buffer, size_t size);

/* The make of UNIT, a name of the data or a text as people type it
 * ("BTU/(LB*F)", docs/unit-expressions.md): one line DIMENSION, MAKE,
 * SIZE, where DIMENSION is the data's dimension (empty when no dimension
 * has the make), MAKE as above and SIZE one UNIT in coherent SI units of
 * that make, to 15 significant digits (both empty for a unit that converts
 * only by table). */
MENSURA_API size_t units_unit_make(const char *unit, char *buffer, size_t size);

/* The units of the data that UNIT (a name or a typed text) converts to, one
 * name a line, in the data's order, UNIT itself left out: for a name, the
 * units of its dimension with a factor and those a lookup table reaches;
 * for a typed text, the units of its make. */
MENSURA_API size_t units_list_convertible(const char *unit, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* MENSURA_H */
