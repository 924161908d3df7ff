#!/usr/bin/env python3
"""Writes data/units.rvx, the default properties file, from exact definitions.

Every factor is computed in exact rational arithmetic (fractions.Fraction;
pi from a 60-digit literal) and written as its exact decimal where that
terminates, else to 40 significant digits: the library reads these texts
exactly, so a conversion's result is the double nearest the exact one. Run: python3 tools/make_units_data.py [--output PATH]
(default: data/units.rvx beside this script).
"""
from decimal import Decimal, getcontext
from fractions import Fraction as F
import math
import os
import sys

getcontext().prec = 60
PI = F(Decimal("3.14159265358979323846264338327950288419716939937510582097494"))

# Exact base definitions used below.
FT = F("0.3048")              # 1959 international yard and pound
IN = FT / 12
YD = 3 * FT
MI = 5280 * FT
LB = F("0.45359237")          # 1959 international avoirdupois pound
GN = F("9.80665")             # standard gravity (3rd CGPM, 1901)
LBF = LB * GN                 # 4.4482216152605 N
GAL = 231 * IN ** 3           # US liquid gallon, 231 in3 = 3.785411784 L
IGAL = F("0.00454609")        # imperial gallon (UK Weights and Measures Act 1985)
BTU = F("1055.05585262")      # International Table BTU
CALIT = F("4.1868")           # International Table calorie
HR = F(3600)
FTUS = F(1200, 3937)         # US survey foot (Mendenhall order, 1893)
CALTH = F("4.184")           # thermochemical calorie
BTUTH = CALTH * 1000 * LB * F(5, 9)  # thermochemical BTU: 1 calth/(g degC) x 1 lb x 1 degF
ATM = F(101325)              # standard atmosphere (10th CGPM, 1954), the gauge reference
DAY = 24 * HR

# Each dimension: (object name, common measure, make, SI size, units). The
# make is the dimension in base quantities (length, mass, time, temperature,
# amount, current, luminosity, angle; powers as "time^-2"; "1" for a pure
# number); the SI size is the common measure in coherent SI units of that
# make (1 for every dimension here: each common measure is the SI unit).
# A unit is (name, SI value of one unit as Fraction, definition, system,
# equivalent[, offset]) where system is "ip", "metric" or "both" and
# equivalent is the other system's counterpart (or None for "both": the
# unit itself); an offset (in the unit) makes amount = common x factor +
# offset, as for gauge pressures.
DIMS = []
MAKES = {}


def dim(name, measure, make, units, si_size=F(1)):
    DIMS.append((name, measure, units))
    MAKES[name] = (make, si_size)


dim("LENGTH", "1 metre", "length", [
    ("M", F(1), "the metre, SI base unit", "metric", "FT"),
    ("KM", F(1000), "1 km = 1000 m", "metric", "MI"),
    ("CM", F(1, 100), "1 cm = 0.01 m", "metric", "IN"),
    ("MM", F(1, 1000), "1 mm = 0.001 m", "metric", "IN"),
    ("UM", F(1, 10**6), "1 um = 1e-6 m", "metric", "MIL"),
    ("IN", IN, "1 in = 0.0254 m exactly (1959 international yard and pound)", "ip", "MM"),
    ("FT", FT, "1 ft = 0.3048 m exactly (1959 international yard and pound)", "ip", "M"),
    ("YD", YD, "1 yd = 0.9144 m exactly (1959 international yard and pound)", "ip", "M"),
    ("MI", MI, "1 mi = 5280 ft = 1609.344 m exactly", "ip", "KM"),
    ("MIL", IN / 1000, "1 mil = 0.001 in = 25.4 um exactly", "ip", "UM"),
    ("NMI", F(1852), "1 nautical mile = 1852 m exactly (1929 international)", "both", None),
    ("FTUS", FTUS, "1 US survey foot = 1200/3937 m exactly (US 1893 Mendenhall order)", "ip", "M"),
    ("ANGSTROM", F(1, 10**10), "1 angstrom = 1e-10 m exactly", "metric", "MIL"),
])

CMIL = PI / 4 * (IN / 1000) ** 2
dim("AREA", "1 square metre", "length^2", [
    ("M2", F(1), "the square metre", "metric", "FT2"),
    ("KM2", F(10**6), "1 km2 = 1e6 m2", "metric", "MI2"),
    ("HA", F(10**4), "1 hectare = 10000 m2", "metric", "ACRE"),
    ("CM2", F(1, 10**4), "1 cm2 = 1e-4 m2", "metric", "IN2"),
    ("MM2", F(1, 10**6), "1 mm2 = 1e-6 m2", "metric", "IN2"),
    ("SQMM", F(1, 10**6), "metric wire cross-section in mm2 (a size designation; as an area 1 mm2)",
     "metric", "AWG"),
    ("IN2", IN ** 2, "1 in2 = 6.4516e-4 m2 exactly", "ip", "CM2"),
    ("FT2", FT ** 2, "1 ft2 = 0.09290304 m2 exactly", "ip", "M2"),
    ("YD2", YD ** 2, "1 yd2 = 0.83612736 m2 exactly", "ip", "M2"),
    ("MI2", MI ** 2, "1 mi2 = 2589988.110336 m2 exactly", "ip", "KM2"),
    ("ACRE", 43560 * FT ** 2, "1 acre = 43560 ft2 = 4046.8564224 m2 exactly (international)", "ip", "HA"),
    ("ACREUS", 43560 * FTUS ** 2, "1 US survey acre = 43560 US survey ft2 = 4046.8726098743 m2", "ip", "HA"),
    ("CMIL", CMIL, "1 circular mil = pi/4 mil2 = pi/4 x 6.4516e-10 m2", "ip", "MM2"),
    ("KCMIL", 1000 * CMIL, "1 kcmil (MCM) = 1000 circular mils", "ip", "MM2"),
])

dim("VOLUME", "1 cubic metre", "length^3", [
    ("M3", F(1), "the cubic metre", "metric", "FT3"),
    ("L", F(1, 1000), "1 litre = 1 dm3 = 0.001 m3 exactly (1964 CGPM)", "metric", "GAL"),
    ("ML", F(1, 10**6), "1 mL = 1e-6 m3", "metric", "FLOZ"),
    ("CM3", F(1, 10**6), "1 cm3 = 1e-6 m3", "metric", "IN3"),
    ("HL", F(1, 10), "1 hectolitre = 100 L", "metric", "BBL"),
    ("IN3", IN ** 3, "1 in3 = 1.6387064e-5 m3 exactly", "ip", "CM3"),
    ("FT3", FT ** 3, "1 ft3 = 0.028316846592 m3 exactly", "ip", "M3"),
    ("YD3", YD ** 3, "1 yd3 = 0.764554857984 m3 exactly", "ip", "M3"),
    ("GAL", GAL, "1 US gallon = 231 in3 = 3.785411784 L exactly", "ip", "L"),
    ("QT", GAL / 4, "1 US quart = 1/4 US gallon", "ip", "L"),
    ("PT", GAL / 8, "1 US pint = 1/8 US gallon", "ip", "L"),
    ("FLOZ", GAL / 128, "1 US fluid ounce = 1/128 US gallon", "ip", "ML"),
    ("IGAL", IGAL, "1 imperial gallon = 4.54609 L exactly (UK 1985)", "ip", "L"),
    ("BBL", 42 * GAL, "1 oil barrel = 42 US gallons", "ip", "M3"),
    ("ACFT", 43560 * FT ** 3, "1 acre-foot = 43560 ft3", "ip", "M3"),
])

dim("MASS", "1 kilogram", "mass", [
    ("KG", F(1), "the kilogram, SI base unit", "metric", "LB"),
    ("G", F(1, 1000), "1 g = 0.001 kg", "metric", "OZ"),
    ("MG", F(1, 10**6), "1 mg = 1e-6 kg", "metric", "GR"),
    ("TONNE", F(1000), "1 tonne = 1000 kg", "metric", "TON"),
    ("LB", LB, "1 lb = 0.45359237 kg exactly (1959 international avoirdupois pound)", "ip", "KG"),
    ("OZ", LB / 16, "1 oz = 1/16 lb", "ip", "G"),
    ("GR", LB / 7000, "1 grain = 1/7000 lb = 64.79891 mg exactly", "ip", "MG"),
    ("TON", 2000 * LB, "1 short ton = 2000 lb (TON is the US short ton; LTON the long ton, TONNE the metric)", "ip", "TONNE"),
    ("LTON", 2240 * LB, "1 long ton = 2240 lb", "ip", "TONNE"),
    ("SLUG", LBF / FT, "1 slug = 1 lbf s2/ft = 0.45359237 x 9.80665 / 0.3048 kg", "ip", "KG"),
    ("OZT", LB / 7000 * 480, "1 troy ounce = 480 grains = 31.1034768 g exactly", "ip", "G"),
    ("KLB", 1000 * LB, "1 kilopound = 1000 lb", "ip", "TONNE"),
    ("CWT", 100 * LB, "1 hundredweight (US, short) = 100 lb", "ip", "KG"),
    ("LCWT", 112 * LB, "1 long hundredweight (UK) = 112 lb", "ip", "KG"),
])

dim("FORCE", "1 newton", "mass length time^-2", [
    ("N", F(1), "the newton, kg m/s2", "metric", "LBF"),
    ("KN", F(1000), "1 kN = 1000 N", "metric", "KIP"),
    ("MEGAN", F(10**6), "1 MN = 1e6 N", "metric", "KIP"),
    ("DYN", F(1, 10**5), "1 dyne = 1e-5 N", "metric", "PDL"),
    ("KGF", GN, "1 kgf = 9.80665 N exactly (standard gravity)", "metric", "LBF"),
    ("LBF", LBF, "1 lbf = 0.45359237 kg x 9.80665 m/s2 = 4.4482216152605 N exactly", "ip", "N"),
    ("KIP", 1000 * LBF, "1 kip = 1000 lbf", "ip", "KN"),
    ("OZF", LBF / 16, "1 ozf = 1/16 lbf", "ip", "N"),
    ("PDL", LB * FT, "1 poundal = 1 lb ft/s2 = 0.138254954376 N exactly", "ip", "N"),
    ("TONF", 2000 * LBF, "1 short ton-force = 2000 lbf", "ip", "KN"),
])

PSI = LBF / IN ** 2
dim("PRESSURE", "1 pascal", "mass length^-1 time^-2", [
    ("PA", F(1), "the pascal, N/m2", "metric", "PSF"),
    ("KPA", F(1000), "1 kPa = 1000 Pa", "metric", "PSI"),
    ("MPA", F(10**6), "1 MPa = 1e6 Pa", "metric", "KSI"),
    ("GPA", F(10**9), "1 GPa = 1e9 Pa", "metric", "KSI"),
    ("N/MM2", F(10**6), "1 N/mm2 = 1 MPa", "metric", "KSI"),
    ("BAR", F(10**5), "1 bar = 1e5 Pa exactly", "metric", "PSI"),
    ("MBAR", F(100), "1 mbar = 100 Pa", "metric", "INHG"),
    ("ATM", F(101325), "1 standard atmosphere = 101325 Pa exactly (10th CGPM, 1954)", "both", None),
    ("TORR", F(101325, 760), "1 torr = 1/760 atm", "metric", "INHG"),
    ("MMHG", F("133.322387415"), "1 conventional mmHg = 13.5951 g/cm3 x 1 mm x 9.80665 m/s2 = 133.322387415 Pa (not the torr, 133.3224 Pa)", "metric", "INHG"),
    ("KGF/CM2", GN * 10**4, "1 kgf/cm2 (technical atmosphere) = 98066.5 Pa exactly", "metric", "PSI"),
    ("PSI", PSI, "1 psi = 1 lbf/in2 = 4.4482216152605 N / 6.4516e-4 m2", "ip", "KPA"),
    ("KSI", 1000 * PSI, "1 ksi = 1000 psi", "ip", "MPA"),
    ("PSF", LBF / FT ** 2, "1 psf = 1 lbf/ft2", "ip", "PA"),
    ("INHG", F("13595.1") * GN * IN, "1 conventional inHg = 13595.1 kg/m3 x 0.0254 m x 9.80665 m/s2 = 3386.388640341 Pa", "ip", "KPA"),
    ("HPA", F(100), "1 hPa = 100 Pa", "metric", "INHG"),
    ("CMH2O", F(1, 100) * 1000 * GN, "1 conventional cmH2O = 0.01 m x 1000 kg/m3 x 9.80665 m/s2 = 98.0665 Pa exactly", "metric", "INHG"),
    ("MTORR", F(101325, 760 * 1000), "1 millitorr = 1/760000 atm", "metric", "INHG"),
    ("UMHG", F("0.133322387415"), "1 micron of mercury = 0.001 conventional mmHg = 0.133322387415 Pa", "metric", "INHG"),
    ("PSIG", PSI, "psi gauge: psi above a standard atmosphere (101325 Pa)", "ip", "KPAG", -ATM / PSI),
    ("BARG", F(10**5), "bar gauge: bar above a standard atmosphere (101325 Pa)", "metric", "PSIG", -ATM / 10**5),
    ("KPAG", F(1000), "kPa gauge: kPa above a standard atmosphere (101325 Pa)", "metric", "PSIG", -ATM / 1000),
])

dim("ENERGY", "1 joule", "mass length^2 time^-2", [
    ("J", F(1), "the joule, N m", "metric", "FT-LBF"),
    ("KJ", F(1000), "1 kJ = 1000 J", "metric", "BTU"),
    ("MJ", F(10**6), "1 MJ = 1e6 J", "metric", "BTU"),
    ("GJ", F(10**9), "1 GJ = 1e9 J", "metric", "MMBTU"),
    ("WH", HR, "1 Wh = 3600 J", "metric", "BTU"),
    ("KWH", 1000 * HR, "1 kWh = 3.6e6 J", "metric", "BTU"),
    ("CAL", CALIT, "1 calorie (International Table) = 4.1868 J exactly (CALTH is the thermochemical one)", "metric", "BTU"),
    ("KCAL", 1000 * CALIT, "1 kcal (International Table) = 4186.8 J", "metric", "BTU"),
    ("ERG", F(1, 10**7), "1 erg = 1e-7 J", "metric", "FT-LBF"),
    ("EV", F("1.602176634e-19"), "1 eV = 1.602176634e-19 J exactly (2019 SI)", "both", None),
    ("BTU", BTU, "1 BTU (International Table) = 1055.05585262 J exactly (BTUTH is the thermochemical one)", "ip", "KJ"),
    ("MMBTU", 10**6 * BTU, "1 MMBtu = 1e6 BTU", "ip", "GJ"),
    ("THERM", 10**5 * BTU, "1 therm (EC) = 100000 BTU (IT) = 105.505585262 MJ (THERMUS is the US therm)", "ip", "MJ"),
    ("FT-LBF", LBF * FT, "1 ft lbf = 0.3048 m x 4.4482216152605 N = 1.3558179483314004 J", "ip", "J"),
    ("MWH", 10**6 * HR, "1 MWh = 3.6e9 J", "metric", "MMBTU"),
    ("GWH", 10**9 * HR, "1 GWh = 3.6e12 J", "metric", "MMBTU"),
    ("TJ", F(10**12), "1 TJ = 1e12 J", "metric", "MMBTU"),
    ("CALTH", CALTH, "1 thermochemical calorie = 4.184 J exactly", "metric", "BTUTH"),
    ("KCALTH", 1000 * CALTH, "1 thermochemical kcal = 4184 J exactly", "metric", "BTUTH"),
    ("BTUTH", BTUTH, "1 thermochemical BTU = 4.184 J x 453.59237 x 5/9 = 1054.3502644888... J", "ip", "KCALTH"),
    ("THERMUS", F(105480400), "1 US therm = 105.4804 MJ exactly (US Federal Register)", "ip", "MJ"),
    ("THERMEC", F(105506000), "1 EC therm as Directive 80/181/EEC states it = 105.506 MJ exactly", "ip", "MJ"),
])

HP = 550 * LBF * FT
dim("POWER", "1 watt", "mass length^2 time^-3", [
    ("W", F(1), "the watt, J/s", "metric", "BTU/H"),
    ("KW", F(1000), "1 kW = 1000 W", "metric", "HP"),
    ("MW", F(10**6), "1 MW = 1e6 W", "metric", "HP"),
    ("HPM", F("735.49875"), "1 metric horsepower = 75 kgf m/s = 735.49875 W exactly", "metric", "HP"),
    ("KCAL/H", 1000 * CALIT / HR, "1 kcal/h = 4186.8 J / 3600 s", "metric", "BTU/H"),
    ("HP", HP, "1 horsepower (mechanical) = 550 ft lbf/s = 745.69987158227022 W (HPE electric, HPM metric, HPBOILER boiler)", "ip", "KW"),
    ("BTU/H", BTU / HR, "1 BTU/h = 1055.05585262 J / 3600 s", "ip", "W"),
    ("MBH", 1000 * BTU / HR, "1 MBH = 1000 BTU/h", "ip", "KW"),
    ("TONR", 12000 * BTU / HR, "1 ton of refrigeration = 12000 BTU/h", "ip", "KW"),
    ("FT-LBF/S", LBF * FT, "1 ft lbf/s = 1.3558179483314004 W", "ip", "W"),
    ("GW", F(10**9), "1 GW = 1e9 W", "metric", "MMBTU/H"),
    ("HPE", F(746), "1 electric horsepower = 746 W exactly", "ip", "KW"),
    ("HPBOILER", 33475 * BTU / HR, "1 boiler horsepower = 33475 BTU/h (ABMA) = 9810.657 W", "ip", "KW"),
    ("MMBTU/H", 10**6 * BTU / HR, "1 MMBtu/h = 1e6 BTU/h", "ip", "MW"),
    ("GJ/H", F(10**9) / HR, "1 GJ/h = 1e9 J / 3600 s", "metric", "MMBTU/H"),
])

dim("TIME", "1 second", "time", [
    ("S", F(1), "the second, SI base unit", "both", None),
    ("MS", F(1, 1000), "1 ms = 0.001 s", "both", None),
    ("MIN", F(60), "1 min = 60 s", "both", None),
    ("HR", HR, "1 h = 3600 s", "both", None),
    ("DAY", 24 * HR, "1 day = 86400 s", "both", None),
    ("WEEK", 7 * 24 * HR, "1 week = 604800 s", "both", None),
    ("YEAR", F(36525, 100) * 24 * HR, "1 Julian year = 365.25 days = 31557600 s", "both", None),
])

dim("VELOCITY", "1 metre per second", "length time^-1", [
    ("M/S", F(1), "the metre per second", "metric", "FT/S"),
    ("CM/S", F(1, 100), "1 cm/s = 0.01 m/s", "metric", "IN/S"),
    ("MM/S", F(1, 1000), "1 mm/s = 0.001 m/s", "metric", "IN/S"),
    ("M/MIN", F(1, 60), "1 m/min = 1/60 m/s", "metric", "FT/MIN"),
    ("KM/H", F(1000) / HR, "1 km/h = 1000 m / 3600 s", "metric", "MPH"),
    ("FT/S", FT, "1 ft/s = 0.3048 m/s", "ip", "M/S"),
    ("FT/MIN", FT / 60, "1 ft/min = 0.00508 m/s", "ip", "M/MIN"),
    ("IN/S", IN, "1 in/s = 0.0254 m/s", "ip", "MM/S"),
    ("MPH", MI / HR, "1 mph = 1609.344 m / 3600 s = 0.44704 m/s exactly", "ip", "KM/H"),
    ("KNOT", F(1852) / HR, "1 knot = 1852 m / 3600 s", "both", None),
])

dim("VOLUME FLOW", "1 cubic metre per second", "length^3 time^-1", [
    ("M3/S", F(1), "the cubic metre per second", "metric", "CFS"),
    ("M3/H", 1 / HR, "1 m3/h = 1/3600 m3/s", "metric", "CFM"),
    ("M3/MIN", F(1, 60), "1 m3/min = 1/60 m3/s", "metric", "CFM"),
    ("L/S", F(1, 1000), "1 L/s = 0.001 m3/s", "metric", "GPM"),
    ("L/MIN", F(1, 60000), "1 L/min = 0.001 m3 / 60 s", "metric", "GPM"),
    ("CFS", FT ** 3, "1 ft3/s = 0.028316846592 m3/s", "ip", "M3/S"),
    ("CFM", FT ** 3 / 60, "1 ft3/min = 0.028316846592 m3 / 60 s", "ip", "M3/H"),
    ("GPM", GAL / 60, "1 US gal/min = 3.785411784 L / 60 s", "ip", "L/MIN"),
    ("GPH", GAL / HR, "1 US gal/h = 3.785411784 L / 3600 s", "ip", "L/MIN"),
    ("IGPM", IGAL / 60, "1 imperial gal/min = 4.54609 L / 60 s", "ip", "L/MIN"),
    ("MGD", 10**6 * GAL / (24 * HR), "1 million US gallons per day", "ip", "M3/H"),
    ("M3/D", 1 / DAY, "1 m3/day = 1/86400 m3/s", "metric", "GPD"),
    ("L/H", F(1, 1000) / HR, "1 L/h = 0.001 m3 / 3600 s", "metric", "GPH"),
    ("CFH", FT ** 3 / HR, "1 ft3/h = 0.028316846592 m3 / 3600 s", "ip", "M3/H"),
    ("GPD", GAL / DAY, "1 US gal/day = 3.785411784 L / 86400 s", "ip", "M3/D"),
    ("BBL/D", 42 * GAL / (24 * HR), "1 oil barrel (42 US gal) per day", "ip", "M3/H"),
])

dim("MASS FLOW", "1 kilogram per second", "mass time^-1", [
    ("KG/S", F(1), "the kilogram per second", "metric", "LB/S"),
    ("KG/MIN", F(1, 60), "1 kg/min = 1/60 kg/s", "metric", "LB/MIN"),
    ("KG/H", 1 / HR, "1 kg/h = 1/3600 kg/s", "metric", "LB/H"),
    ("G/S", F(1, 1000), "1 g/s = 0.001 kg/s", "metric", "LB/H"),
    ("TONNE/H", 1000 / HR, "1 tonne/h = 1000 kg / 3600 s", "metric", "LB/H"),
    ("LB/S", LB, "1 lb/s = 0.45359237 kg/s", "ip", "KG/S"),
    ("LB/MIN", LB / 60, "1 lb/min = 0.45359237 kg / 60 s", "ip", "KG/MIN"),
    ("LB/H", LB / HR, "1 lb/h = 0.45359237 kg / 3600 s", "ip", "KG/H"),
    ("TONNE/D", 1000 / DAY, "1 tonne/day = 1000 kg / 86400 s", "metric", "LB/H"),
    ("KLB/H", 1000 * LB / HR, "1000 lb/h", "ip", "TONNE/H"),
])

dim("DENSITY", "1 kilogram per cubic metre", "mass length^-3", [
    ("KG/M3", F(1), "the kilogram per cubic metre", "metric", "LB/FT3"),
    ("G/CM3", F(1000), "1 g/cm3 = 1000 kg/m3", "metric", "LB/IN3"),
    ("KG/L", F(1000), "1 kg/L = 1000 kg/m3", "metric", "LB/GAL"),
    ("G/L", F(1), "1 g/L = 1 kg/m3", "metric", "LB/FT3"),
    ("LB/FT3", LB / FT ** 3, "1 lb/ft3 = 0.45359237 kg / 0.028316846592 m3", "ip", "KG/M3"),
    ("LB/IN3", LB / IN ** 3, "1 lb/in3 = 0.45359237 kg / 1.6387064e-5 m3", "ip", "G/CM3"),
    ("LB/GAL", LB / GAL, "1 lb/US gal = 0.45359237 kg / 3.785411784 L", "ip", "KG/L"),
    ("SLUG/FT3", LBF / FT / FT ** 3, "1 slug/ft3 = (4.4482216152605 / 0.3048) kg / 0.028316846592 m3", "ip", "KG/M3"),
    ("MG/L", F(1, 1000), "1 mg/L = 0.001 kg/m3 (a mass concentration)", "metric", "LB/FT3"),
    ("MG/M3", F(1, 10**6), "1 mg/m3 = 1e-6 kg/m3 (a mass concentration)", "metric", "LB/FT3"),
])

dim("DYNAMIC VISCOSITY", "1 pascal second", "mass length^-1 time^-1", [
    ("PA-S", F(1), "the pascal second", "metric", "LBF-S/FT2"),
    ("POISE", F(1, 10), "1 poise = 0.1 Pa s", "metric", "LB/FT-S"),
    ("CP", F(1, 1000), "1 centipoise = 1 mPa s", "metric", "LB/FT-H"),
    ("MPA-S", F(1, 1000), "1 millipascal second = 0.001 Pa s", "metric", "LB/FT-H"),
    ("LB/FT-S", LB / FT, "1 lb/(ft s) = 0.45359237 kg / 0.3048 m s", "ip", "PA-S"),
    ("LB/FT-H", LB / FT / HR, "1 lb/(ft h) = 0.45359237 kg / (0.3048 m x 3600 s)", "ip", "CP"),
    ("LBF-S/FT2", LBF / FT ** 2, "1 lbf s/ft2 = 4.4482216152605 N s / 0.09290304 m2", "ip", "PA-S"),
])

dim("KINEMATIC VISCOSITY", "1 square metre per second", "length^2 time^-1", [
    ("M2/S", F(1), "the square metre per second", "metric", "FT2/S"),
    ("ST", F(1, 10**4), "1 stokes = 1 cm2/s = 1e-4 m2/s", "metric", "FT2/H"),
    ("CST", F(1, 10**6), "1 centistokes = 1 mm2/s = 1e-6 m2/s", "metric", "FT2/H"),
    ("MM2/S", F(1, 10**6), "1 mm2/s = 1e-6 m2/s", "metric", "FT2/H"),
    ("FT2/S", FT ** 2, "1 ft2/s = 0.09290304 m2/s", "ip", "M2/S"),
    ("FT2/H", FT ** 2 / HR, "1 ft2/h = 0.09290304 m2 / 3600 s", "ip", "CST"),
    ("IN2/S", IN ** 2, "1 in2/s = 6.4516e-4 m2/s", "ip", "CST"),
])

dim("TORQUE", "1 newton metre", "mass length^2 time^-2", [
    ("N-M", F(1), "the newton metre", "metric", "LBF-FT"),
    ("KN-M", F(1000), "1 kN m = 1000 N m", "metric", "KIP-FT"),
    ("N-CM", F(1, 100), "1 N cm = 0.01 N m", "metric", "LBF-IN"),
    ("KGF-M", GN, "1 kgf m = 9.80665 N m", "metric", "LBF-FT"),
    ("LBF-FT", LBF * FT, "1 lbf ft = 4.4482216152605 N x 0.3048 m", "ip", "N-M"),
    ("LBF-IN", LBF * IN, "1 lbf in = 4.4482216152605 N x 0.0254 m", "ip", "N-M"),
    ("KIP-FT", 1000 * LBF * FT, "1 kip ft = 1000 lbf ft", "ip", "KN-M"),
    ("OZF-IN", LBF / 16 * IN, "1 ozf in = 1/16 lbf in", "ip", "N-CM"),
])

dim("ANGLE", "1 radian", "angle", [
    ("RAD", F(1), "the radian", "both", None),
    ("MRAD", F(1, 1000), "1 mrad = 0.001 rad", "both", None),
    ("DEG", PI / 180, "1 degree = pi/180 rad", "both", None),
    ("ARCMIN", PI / 180 / 60, "1 arcminute = 1/60 degree", "both", None),
    ("ARCSEC", PI / 180 / 3600, "1 arcsecond = 1/3600 degree", "both", None),
    ("GRAD", PI / 200, "1 gon (grad) = pi/200 rad", "both", None),
    ("REV", 2 * PI, "1 revolution = 2 pi rad", "both", None),
])

dim("TEMPERATURE DIFFERENCE", "1 kelvin of difference", "temperature", [
    ("DELTAK", F(1), "a difference of 1 K", "metric", "DELTAF"),
    ("DELTAC", F(1), "a difference of 1 degree Celsius = 1 K", "metric", "DELTAF"),
    ("DELTAF", F(5, 9), "a difference of 1 degree Fahrenheit = 5/9 K", "ip", "DELTAC"),
    ("DELTAR", F(5, 9), "a difference of 1 degree Rankine = 5/9 K", "ip", "DELTAK"),
])

TWO_PI = 2 * PI
dim("FREQUENCY", "1 radian per second", "angle time^-1", [
    # A cycle is one revolution (2 pi rad), so a frequency and a speed of
    # rotation are one quantity: 1 Hz is 60 rpm.
    ("RAD/S", F(1), "the radian per second", "both", None),
    ("HZ", TWO_PI, "1 hertz = 1 cycle per second = 2 pi rad/s (a cycle is one revolution)", "both", None),
    ("KHZ", 1000 * TWO_PI, "1 kHz = 1000 Hz", "both", None),
    ("MHZ", 10**6 * TWO_PI, "1 MHz (megahertz) = 1e6 Hz", "both", None),
    ("GHZ", 10**9 * TWO_PI, "1 GHz = 1e9 Hz", "both", None),
    ("RPM", TWO_PI / 60, "1 revolution per minute = 2 pi rad / 60 s = 1/60 Hz", "both", None),
    ("RPS", TWO_PI, "1 revolution per second = 1 Hz", "both", None),
    ("DEG/S", PI / 180, "1 degree per second = pi/180 rad/s", "both", None),
    ("RAD/MIN", F(1, 60), "1 rad/min = 1/60 rad/s", "both", None),
])

dim("ACCELERATION", "1 metre per second squared", "length time^-2", [
    ("M/S2", F(1), "the metre per second squared", "metric", "FT/S2"),
    ("CM/S2", F(1, 100), "1 cm/s2 = 0.01 m/s2", "metric", "IN/S2"),
    ("FT/S2", FT, "1 ft/s2 = 0.3048 m/s2", "ip", "M/S2"),
    ("IN/S2", IN, "1 in/s2 = 0.0254 m/s2", "ip", "CM/S2"),
    ("G0", GN, "standard gravity, 9.80665 m/s2 exactly (3rd CGPM, 1901)", "both", None),
])

dim("SPECIFIC ENERGY", "1 joule per kilogram", "length^2 time^-2", [
    ("J/KG", F(1), "the joule per kilogram (also specific enthalpy)", "metric", "BTU/LB"),
    ("KJ/KG", F(1000), "1 kJ/kg = 1000 J/kg", "metric", "BTU/LB"),
    ("MJ/KG", F(10**6), "1 MJ/kg = 1e6 J/kg", "metric", "BTU/LB"),
    ("BTU/LB", BTU / LB, "1 BTU (IT)/lb = 2326 J/kg exactly", "ip", "KJ/KG"),
    ("KCAL/KG", 1000 * CALIT, "1 kcal (IT)/kg = 4186.8 J/kg", "metric", "BTU/LB"),
    ("CAL/G", 1000 * CALIT, "1 cal (IT)/g = 4186.8 J/kg", "metric", "BTU/LB"),
])

dim("SPECIFIC HEAT", "1 joule per kilogram kelvin", "length^2 time^-2 temperature^-1", [
    ("J/KG-K", F(1), "the joule per kilogram kelvin (also specific entropy)", "metric", "BTU/LB-F"),
    ("KJ/KG-K", F(1000), "1 kJ/(kg K) = 1000 J/(kg K)", "metric", "BTU/LB-F"),
    ("BTU/LB-F", BTU / LB / F(5, 9), "1 BTU (IT)/(lb degF) = 4186.8 J/(kg K) exactly", "ip", "KJ/KG-K"),
    ("KCAL/KG-C", 1000 * CALIT, "1 kcal (IT)/(kg degC) = 4186.8 J/(kg K)", "metric", "BTU/LB-F"),
    ("CAL/G-C", 1000 * CALIT, "1 cal (IT)/(g degC) = 4186.8 J/(kg K)", "metric", "BTU/LB-F"),
])

dim("THERMAL CONDUCTIVITY", "1 watt per metre kelvin", "mass length time^-3 temperature^-1", [
    ("W/M-K", F(1), "the watt per metre kelvin", "metric", "BTU/H-FT-F"),
    ("W/CM-K", F(100), "1 W/(cm K) = 100 W/(m K)", "metric", "BTU/H-FT-F"),
    ("BTU/H-FT-F", BTU / HR / (FT * F(5, 9)), "1 BTU (IT)/(h ft degF) = 1.7307346663713... W/(m K)", "ip", "W/M-K"),
    ("BTU-IN/H-FT2-F", BTU / HR * IN / (FT ** 2 * F(5, 9)), "1 BTU (IT) in/(h ft2 degF) = 1/12 BTU/(h ft degF)", "ip", "W/M-K"),
    ("KCAL/H-M-C", 1000 * CALIT / HR, "1 kcal (IT)/(h m degC) = 1.163 W/(m K) exactly", "metric", "BTU/H-FT-F"),
])

dim("HEAT TRANSFER COEFFICIENT", "1 watt per square metre kelvin", "mass time^-3 temperature^-1", [
    ("W/M2-K", F(1), "the watt per square metre kelvin", "metric", "BTU/H-FT2-F"),
    ("KW/M2-K", F(1000), "1 kW/(m2 K) = 1000 W/(m2 K)", "metric", "BTU/H-FT2-F"),
    ("BTU/H-FT2-F", BTU / HR / (FT ** 2 * F(5, 9)), "1 BTU (IT)/(h ft2 degF) = 5.6782633411134... W/(m2 K)", "ip", "W/M2-K"),
    ("KCAL/H-M2-C", 1000 * CALIT / HR, "1 kcal (IT)/(h m2 degC) = 1.163 W/(m2 K) exactly", "metric", "BTU/H-FT2-F"),
])

dim("HEAT FLUX", "1 watt per square metre", "mass time^-3", [
    ("W/M2", F(1), "the watt per square metre", "metric", "BTU/H-FT2"),
    ("KW/M2", F(1000), "1 kW/m2 = 1000 W/m2", "metric", "BTU/H-FT2"),
    ("W/CM2", F(10**4), "1 W/cm2 = 10000 W/m2", "metric", "BTU/H-FT2"),
    ("BTU/H-FT2", BTU / HR / FT ** 2, "1 BTU (IT)/(h ft2) = 3.1545907451... W/m2", "ip", "W/M2"),
])

dim("AMOUNT", "1 mole", "amount", [
    ("MOL", F(1), "the mole, SI base unit", "metric", "LBMOL"),
    ("KMOL", F(1000), "1 kmol = 1000 mol", "metric", "LBMOL"),
    ("MMOL", F(1, 1000), "1 mmol (millimole) = 0.001 mol", "metric", "LBMOL"),
    ("LBMOL", 1000 * LB, "1 pound-mole = 453.59237 mol exactly", "ip", "KMOL"),
])

dim("MOLAR FLOW", "1 mole per second", "amount time^-1", [
    ("MOL/S", F(1), "the mole per second", "metric", "LBMOL/H"),
    ("KMOL/S", F(1000), "1 kmol/s = 1000 mol/s", "metric", "LBMOL/S"),
    ("MOL/H", 1 / HR, "1 mol/h = 1/3600 mol/s", "metric", "LBMOL/H"),
    ("KMOL/H", 1000 / HR, "1 kmol/h = 1000 mol / 3600 s", "metric", "LBMOL/H"),
    ("LBMOL/S", 1000 * LB, "1 lbmol/s = 453.59237 mol/s", "ip", "KMOL/S"),
    ("LBMOL/H", 1000 * LB / HR, "1 lbmol/h = 453.59237 mol / 3600 s", "ip", "KMOL/H"),
])

dim("ELECTRIC CURRENT", "1 ampere", "current", [
    ("A", F(1), "the ampere, SI base unit", "both", None),
    ("MA", F(1, 1000), "1 mA (milliampere) = 0.001 A", "both", None),
    ("KA", F(1000), "1 kA = 1000 A", "both", None),
])

dim("ELECTRIC POTENTIAL", "1 volt", "mass length^2 time^-3 current^-1", [
    ("V", F(1), "the volt, W/A", "both", None),
    ("MV", F(1, 1000), "1 mV (millivolt) = 0.001 V", "both", None),
    ("KV", F(1000), "1 kV = 1000 V", "both", None),
])

dim("ELECTRIC RESISTANCE", "1 ohm", "mass length^2 time^-3 current^-2", [
    ("OHM", F(1), "the ohm, V/A", "both", None),
    ("KOHM", F(1000), "1 kilohm = 1000 ohm", "both", None),
    ("MEGOHM", F(10**6), "1 megohm = 1e6 ohm", "both", None),
])

dim("APPARENT POWER", "1 volt ampere", "mass length^2 time^-3", [
    ("VA", F(1), "the volt ampere", "both", None),
    ("KVA", F(1000), "1 kVA = 1000 VA", "both", None),
    ("MVA", F(10**6), "1 MVA (megavolt ampere) = 1e6 VA", "both", None),
])

dim("REACTIVE POWER", "1 volt ampere reactive", "mass length^2 time^-3", [
    ("VAR", F(1), "the volt ampere reactive", "both", None),
    ("KVAR", F(1000), "1 kvar = 1000 var", "both", None),
    ("MVAR", F(10**6), "1 Mvar (megavar) = 1e6 var", "both", None),
])

dim("CONCENTRATION", "1 kilogram per kilogram (a mass fraction)", "1", [
    ("FRACTION", F(1), "a mass fraction, kg/kg", "both", None),
    ("PERCENT", F(1, 100), "1 percent by mass = 0.01 kg/kg", "both", None),
    ("PPM", F(1, 10**6), "1 part per million by mass = 1 mg/kg", "both", None),
    ("PPB", F(1, 10**9), "1 part per billion by mass = 1 ug/kg", "both", None),
    ("MG/KG", F(1, 10**6), "1 mg/kg = 1e-6 kg/kg", "both", None),
])

# Temperature scales: amount = degrees Celsius x factor + offset. Celsius is
# the common measure so that conversions between Celsius and Fahrenheit, the
# common ones, carry no rounding error at -40, 0 and 100.
TEMPS = [
    ("KELVIN", F(1), F("273.15"), "T/K = t/degC + 273.15", "metric", "RANKINE"),
    ("CELSIUS", F(1), F(0), "t/degC, the common measure", "metric", "FAHRENHEIT"),
    ("FAHRENHEIT", F(9, 5), F(32), "t/degF = 1.8 t/degC + 32", "ip", "CELSIUS"),
    ("RANKINE", F(9, 5), F("491.67"), "T/degR = 1.8 t/degC + 491.67 = 1.8 T/K", "ip", "KELVIN"),
    ("DEGK", F(1), F("273.15"), "the same as KELVIN", "metric", "DEGR"),
    ("DEGC", F(1), F(0), "the same as CELSIUS", "metric", "DEGF"),
    ("DEGF", F(9, 5), F(32), "the same as FAHRENHEIT", "ip", "DEGC"),
    ("DEGR", F(9, 5), F("491.67"), "the same as RANKINE", "ip", "DEGK"),
]

# --- wire sizes -----------------------------------------------------------
# American Wire Gauge (ASTM B258): d(n) = 0.005 in x 92^((36 - n)/39), with
# the gauges above 1 numbered 0 (1/0), -1 (2/0), -2 (3/0), -3 (4/0).
AWG_NAMES = {0: "1/0", -1: "2/0", -2: "3/0", -3: "4/0"}
AWG_ZEROS = {0: "0", -1: "00", -2: "000", -3: "0000"}
GAUGES = list(range(-3, 41))


def awg_diameter_in(n):
    d = Decimal("0.005") * (Decimal(92) ** (Decimal(36 - n) / Decimal(39)))
    return F(d)


def awg_mm2(n):
    d_mm = awg_diameter_in(n) * F("25.4")
    return PI / 4 * d_mm ** 2


def awg_cmil(n):
    return (awg_diameter_in(n) * 1000) ** 2


# Standard metric conductor sizes in mm2 (IEC 60228).
SQMM_SIZES = ["0.5", "0.75", "1", "1.5", "2.5", "4", "6", "10", "16", "25", "35", "50", "70",
              "95", "120", "150", "185", "240", "300", "400", "500", "630"]


def r(x):
    """The correctly rounded double of a Fraction, in shortest round-trip form."""
    v = float(x)
    s = repr(v)
    if s.endswith(".0"):
        s = s[:-2]
    return s


FACTOR_DIGITS = 40


def exact(x):
    """The exact decimal of a Fraction where it terminates, else the value
    rounded (halves to even) to FACTOR_DIGITS significant digits."""
    x = F(x)
    if x == 0:
        return "0"
    sign = "-" if x < 0 else ""
    x = abs(x)
    d = x.denominator
    for p in (2, 5):
        while d % p == 0:
            d //= p
    if d == 1:
        # Terminating: scale by a power of ten until whole.
        k = 0
        while (x * 10 ** k).denominator != 1:
            k += 1
        n = (x * 10 ** k).numerator
    else:
        # 10^(e-1) <= x < 10^e; keep FACTOR_DIGITS digits.
        e = len(str(x.numerator // x.denominator)) if x >= 1 else 0
        while x < F(10) ** (e - 1):
            e -= 1
        k = FACTOR_DIGITS - e
        n = round(x * F(10) ** k)  # Fraction rounding: halves to even
        while n % 10 == 0 and k > 0:
            n //= 10
            k -= 1
    digits = str(n)
    if k <= 0:
        return sign + digits + "0" * (-k)
    if len(digits) <= k:
        digits = "0" * (k - len(digits) + 1) + digits
    return sign + digits[:-k] + "." + digits[-k:]


def q(s):
    return '"' + s + '"'


def main():
    out = []
    w = out.append
    w("# Mensura default unit data: the properties file that units_initialize loads.")
    w("#")
    w("# Written by tools/make_units_data.py from the exact definitions in it; change")
    w("# the script and run it again rather than editing this file by hand.")
    w("#")
    w("# Each dimension object holds, per unit, its factor: the number of that unit")
    w("# in one common measure of the dimension (for LENGTH, units per metre). A")
    w("# value x in unit A is x * fB / fA in unit B. Temperatures also carry an")
    w("# offset (attribute UNIT#b): amount = degC x factor + offset. Every factor")
    w("# is the exact decimal of its definition, given beside it, or that value to")
    w("# %d significant digits where the decimal does not end; conversions read" % FACTOR_DIGITS)
    w("# these texts exactly.")
    w("")

    units = []  # (name, dimension, system, equivalent)
    for dname, _, us in DIMS:
        for u in us:
            units.append((u[0], dname, u[3], u[4]))
    for (n, _, _, _, sysname, eq) in TEMPS:
        units.append((n, "TEMPERATURE", sysname, eq))
    units.append(("AWG", "AREA", "ip", "SQMM"))
    names = [u[0] for u in units]
    assert len(set(names)) == len(names), "duplicate unit names"
    known = set(names)

    def equiv_table(title, want):
        w("# The unit-selection tables: each unit of the system, and as its value the")
        w("# other system's counterpart (units common to both systems name themselves).")
        w("[%s]" % title)
        for (n, _, sysname, eq) in units:
            if sysname == want or sysname == "both":
                e = eq if (eq and sysname != "both") else n
                assert e in known, e
                w("%s = %s" % (n, q(e)))
        w("")

    equiv_table("Equivalent Units ip", "ip")
    equiv_table("Equivalent Units metric", "metric")

    w("# Unit to dimension, read to pick a unit from a project's selections.")
    w("[Units and dimensions]")
    for (n, d, _, _) in units:
        w("%s = %s" % (n, q(d)))
    w("")
    w("# Unit to the dimension object that converts it.")
    w("[BaseDimenUnitMap]")
    for (n, d, _, _) in units:
        w("%s = %s" % (n, q(d)))
    w("")

    for dname, measure, us in DIMS:
        w("# Factors: units in %s." % measure)
        w("[%s]" % dname)
        width = max(len(u[0]) for u in us) + 1
        for u in us:
            n, si, comment = u[0], u[1], u[2]
            w("%s = %s  # %s" % (n.ljust(width), exact(1 / si), comment))
            if len(u) > 5:
                w("%s = %s" % ((n + "#b").ljust(width), exact(u[5])))
        if dname == "AREA":
            w("# AWG is a gauge, not an area: it converts only by the tables below.")
            for pair in [("AWG", "MM2"), ("AWG", "CMIL"), ("AWG", "KCMIL"), ("AWG", "SQMM"),
                         ("MM2", "AWG"), ("CMIL", "AWG"), ("KCMIL", "AWG"), ("SQMM", "AWG"),
                         ("MM2", "SQMM"), ("CMIL", "SQMM"), ("KCMIL", "SQMM")]:
                w("%s_TO_%s_LOOKUP = %s" % (pair[0], pair[1], q("Wire %s to %s" % pair)))
        w("")

    w("# Temperature scales: amount = degrees Celsius x factor + offset (UNIT#b).")
    w("[TEMPERATURE]")
    for (n, fct, off, comment, _, _) in TEMPS:
        w("%s = %s  # %s" % (n.ljust(12), exact(fct), comment))
        if off != 0:
            w("%s = %s" % ((n + "#b").ljust(12), exact(off)))
    w("")

    dimension_makes(w)
    unit_definitions(w, known)
    aliases(w, known)
    prefixes(w, known)
    wire_tables(w)
    listings(w)

    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "data", "units.rvx")
    cases = os.path.join(here, "..", "tests", "data", "unit-expressions.txt")
    if len(sys.argv) == 3 and sys.argv[1] == "--output":
        path, cases = sys.argv[2], None
    elif len(sys.argv) == 3 and sys.argv[1] == "--cases":
        path, cases = None, sys.argv[2]
    elif len(sys.argv) != 1:
        sys.exit("usage: make_units_data.py [--output PATH | --cases PATH]")
    if path:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")
        print("%s: %d units" % (os.path.normpath(path), len(units)))
    if cases:
        lines = expression_cases()
        with open(cases, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        print("%s: %d cases" % (os.path.normpath(cases), len(lines) - CASE_HEADER_LINES))


# --- conversions as people type them, with their exact results ------------

CASE_HEADER_LINES = 6


def si_sizes():
    """Each data name's SI size (a temperature scale as a difference)."""
    sizes = {}
    for _, _, us in DIMS:
        for u in us:
            sizes[u[0]] = u[1]
    for (n, fct, _, _, _, _) in TEMPS:
        sizes[n] = 1 / fct
    return sizes


def expression_cases():
    S = si_sizes()
    K = F(5, 9)  # a degree Fahrenheit or Rankine, in kelvin
    # Groups of texts of one make, each with its exact SI size: spellings,
    # aliases, prefixes, powers, products, quotients and parentheses.
    groups = [
        [("IN", IN), ("INCH", IN), ("inches", IN), ("feet", FT), ("Foot", FT), ("meters", 1),
         ("METRE", 1), ("km", 1000), ("KILOMETER", 1000), ("millimeter", F(1, 1000)),
         ("\u00b5m", F(1, 10**6)), ("nm", F(1, 10**9)), ("dam", 10), ("yards", YD),
         ("MILES", MI), ("FTUS", FTUS), ("(FT)", FT), ("ft*m/m", FT), ("MICRON", F(1, 10**6)),
         ("hm", 100), ("dm", F(1, 10))],
        [("m2", 1), ("M^2", 1), ("m**2", 1), ("m\u00b2", 1), ("FT2", FT ** 2), ("ft^2", FT ** 2),
         ("sqft", FT ** 2), ("IN*IN", IN ** 2), ("km2", 10**6), ("ACRES", S["ACRE"]),
         ("hectare", 10**4), ("FT*M", FT), ("ACREUS", S["ACREUS"])],
        [("m3", 1), ("m^3", 1), ("m\u00b3", 1), ("LITRE", F(1, 1000)), ("liters", F(1, 1000)),
         ("gallons", GAL), ("cuft", FT ** 3), ("FT^3", FT ** 3), ("cc", F(1, 10**6)),
         ("cm^3", F(1, 10**6)), ("ml", F(1, 10**6)), ("dl", F(1, 10**4)), ("in3", IN ** 3),
         ("barrels", 42 * GAL), ("ft2*in", FT ** 2 * IN)],
        [("kg", 1), ("pounds", LB), ("lbs", LB), ("LBM", LB), ("gram", F(1, 1000)),
         ("t", 1000), ("ug", F(1, 10**9)), ("micrograms", F(1, 10**9)), ("OZT", S["OZT"]),
         ("CWT", 100 * LB), ("kilogram", 1), ("LBF*S2/FT", LBF / FT), ("KG*M/M", 1)],
        [("N", 1), ("newtons", 1), ("kg*m/s^2", 1), ("kg.m/s2", 1), ("LBF", LBF),
         ("lb*ft/s^2", LB * FT), ("kN", 1000), ("GN", 10**9), ("dyn", F(1, 10**5)),
         ("kip", 1000 * LBF), ("MEGAN", 10**6), ("g*cm/s2", F(1, 10**5))],
        [("Pa", 1), ("hPa", 100), ("kPa", 1000), ("N/m2", 1), ("N/m^2", 1), ("LBF/IN2", PSI),
         ("lbf/in^2", PSI), ("PSIA", PSI), ("lbf/ft2", LBF / FT ** 2), ("MPa", 10**6),
         ("megapascal", 10**6), ("KGF/CM2", GN * 10**4), ("bar", 10**5), ("mbar", 100),
         ("millibar", 100), ("kbar", 10**8), ("kN/m2", 1000), ("N/mm^2", 10**6),
         ("mTorr", F(101325, 760000)), ("CMH2O", F(1, 100) * 1000 * GN), ("kg/(m*s2)", 1)],
        [("J", 1), ("joules", 1), ("N*m", 1), ("N.m", 1), ("N m", 1), ("W*s", 1),
         ("kWh", 1000 * HR), ("kW*h", 1000 * HR), ("KW-H", 1000 * HR), ("MWh", 10**6 * HR),
         ("MW*h", 10**6 * HR), ("GWH", 10**9 * HR), ("TWh", 10**12 * HR), ("BTU", BTU),
         ("MMBTU", 10**6 * BTU), ("kcal", 1000 * CALIT), ("lbf*ft", LBF * FT),
         ("FT-LBF", LBF * FT), ("kJ", 1000), ("GJ", 10**9),
         ("eV", S["EV"]), ("keV", 1000 * S["EV"]), ("THERMUS", S["THERMUS"]),
         ("CALTH", CALTH), ("BTUTH", BTUTH)],
        [("W", 1), ("watts", 1), ("J/s", 1), ("kW", 1000), ("GW", 10**9), ("gigawatt", 10**9),
         ("megawatt", 10**6), ("TW", 10**12), ("HP", HP), ("horsepower", HP),
         ("BTU/H", BTU / HR), ("BTU/HR", BTU / HR), ("btuh", BTU / HR), ("MMBTU/H", 10**6 * BTU / HR),
         ("GJ/H", F(10**9) / HR), ("TONR", 12000 * BTU / HR), ("kcal/h", 1000 * CALIT / HR),
         ("ft*lbf/s", LBF * FT), ("V*A", 1), ("HPE", 746), ("kV*A", 1000)],
        [("s", 1), ("sec", 1), ("seconds", 1), ("min", 60), ("minutes", 60), ("h", HR),
         ("hr", HR), ("hours", HR), ("d", DAY), ("days", DAY), ("ms", F(1, 1000)),
         ("us", F(1, 10**6)), ("ns", F(1, 10**9)), ("week", 7 * DAY)],
        [("m/s", 1), ("M/S", 1), ("m*s^-1", 1), ("m.s-1", 1), ("m s-1", 1), ("ft/s", FT),
         ("FPS", FT), ("ft/min", FT / 60), ("FPM", FT / 60), ("km/h", F(1000) / HR),
         ("km/hr", F(1000) / HR), ("KPH", F(1000) / HR), ("mph", MI / HR), ("mi/h", MI / HR),
         ("knots", F(1852) / HR), ("in/s", IN), ("cm/s", F(1, 100))],
        [("m/s2", 1), ("m/s^2", 1), ("m/s\u00b2", 1), ("m/s/s", 1), ("m*s**-2", 1),
         ("ft/s2", FT), ("ft/s^2", FT), ("G0", GN), ("in/s2", IN), ("cm/s2", F(1, 100)),
         ("km/h/s", F(1000) / HR), ("m/(s*s)", 1)],
        [("m3/s", 1), ("m^3/hr", 1 / HR), ("m3/h", 1 / HR), ("M3/D", 1 / DAY), ("m3/day", 1 / DAY),
         ("L/s", F(1, 1000)), ("L/min", F(1, 60000)), ("l/h", F(1, 1000) / HR),
         ("litre/hour", F(1, 1000) / HR), ("GPM", GAL / 60), ("gal/min", GAL / 60),
         ("gallons/minute", GAL / 60), ("GPD", GAL / DAY), ("gal/d", GAL / DAY),
         ("CFM", FT ** 3 / 60), ("ft3/min", FT ** 3 / 60), ("ft^3/min", FT ** 3 / 60),
         ("CFH", FT ** 3 / HR), ("BBL/D", 42 * GAL / DAY), ("bbl/day", 42 * GAL / DAY),
         ("CFS", FT ** 3)],
        [("kg/s", 1), ("kg/h", 1 / HR), ("kg/hr", 1 / HR), ("t/h", 1000 / HR),
         ("tonne/h", 1000 / HR), ("TONNE/D", 1000 / DAY), ("t/d", 1000 / DAY),
         ("lb/h", LB / HR), ("LB/HR", LB / HR), ("lbs/hr", LB / HR), ("KLB/H", 1000 * LB / HR),
         ("klb/hr", 1000 * LB / HR), ("g/s", F(1, 1000)), ("lb/min", LB / 60)],
        [("kg/m3", 1), ("kg/m^3", 1), ("KG/M3", 1), ("g/cm3", 1000), ("g/cm^3", 1000),
         ("G/CC", 1000), ("lb/ft3", LB / FT ** 3), ("LB/FT^3", LB / FT ** 3),
         ("lb/in3", LB / IN ** 3), ("lb/gal", LB / GAL), ("kg/l", 1000), ("mg/l", F(1, 1000)),
         ("MG/L", F(1, 1000)), ("ug/m3", F(1, 10**9)), ("g/m3", F(1, 1000)),
         ("slug/ft3", LBF / FT / FT ** 3)],
        [("Pa*s", 1), ("PA-S", 1), ("Pa.s", 1), ("N*s/m2", 1), ("cP", F(1, 1000)),
         ("millipascal*s", F(1, 1000)), ("MPA-S", F(1, 1000)),
         ("poise", F(1, 10)), ("lb/(ft*s)", LB / FT),
         ("LB/FT-S", LB / FT), ("lbf*s/ft2", LBF / FT ** 2), ("kg/(m*s)", 1)],
        [("m2/s", 1), ("m^2/s", 1), ("cSt", F(1, 10**6)), ("mm2/s", F(1, 10**6)),
         ("mm^2/s", F(1, 10**6)), ("ft2/s", FT ** 2), ("ft^2/h", FT ** 2 / HR), ("St", F(1, 10**4)),
         ("cm2/s", F(1, 10**4))],
        [("Hz", TWO_PI), ("hertz", TWO_PI), ("kHz", 1000 * TWO_PI), ("MHz", 10**6 * TWO_PI),
         ("rpm", TWO_PI / 60), ("RPM", TWO_PI / 60), ("rev/min", TWO_PI / 60),
         ("REV/S", TWO_PI), ("rad/s", 1), ("RAD/S", 1), ("rad/min", F(1, 60)),
         ("deg/s", PI / 180), ("DEG/MIN", PI / 180 / 60), ("REV/H", TWO_PI / HR)],
        [("1/s", 1), ("s^-1", 1), ("1/min", F(1, 60)), ("min^-1", F(1, 60)), ("1/h", 1 / HR),
         ("1/(d)", 1 / DAY), ("1/day", 1 / DAY), ("s-1", 1)],
        [("m/s3", 1), ("ft/s^3", FT), ("m*s^-3", 1), ("m/s2/s", 1)],
        [("J/kg", 1), ("kJ/kg", 1000), ("KJ/KG", 1000), ("BTU/LB", BTU / LB), ("btu/lb", BTU / LB),
         ("BTU/LBM", BTU / LB), ("kcal/kg", 1000 * CALIT), ("cal/g", 1000 * CALIT),
         ("m2/s2", 1), ("ft^2/s^2", FT ** 2), ("kWh/kg", 1000 * HR)],
        [("J/(kg*K)", 1), ("kJ/(kg*K)", 1000), ("KJ/KG-K", 1000), ("kJ/kg/K", 1000),
         ("BTU/(LB*F)", BTU / LB / K), ("BTU/LB-F", BTU / LB / K), ("btu/lb/F", BTU / LB / K),
         ("BTU/(LBM*DEGF)", BTU / LB / K), ("kcal/(kg*C)", 1000 * CALIT),
         ("J/(g*C)", 1000), ("kJ/(kg*DELTAK)", 1000), ("BTU/(LB*R)", BTU / LB / K)],
        [("W/(m*K)", 1), ("W/M-K", 1), ("W/m/K", 1), ("W/(m*C)", 1), ("milliwatt/(m*K)", F(1, 1000)),
         ("BTU/(H*FT*F)", BTU / HR / FT / K), ("BTU/H-FT-F", BTU / HR / FT / K),
         ("BTU/HR/FT/F", BTU / HR / FT / K), ("BTU*IN/(H*FT2*F)", BTU / HR * IN / FT ** 2 / K),
         ("BTU-IN/H-FT2-F", BTU / HR * IN / FT ** 2 / K), ("kcal/(h*m*C)", 1000 * CALIT / HR)],
        [("W/(m2*K)", 1), ("W/m^2/K", 1), ("W/M2-K", 1), ("kW/(m2*K)", 1000),
         ("BTU/(H*FT2*F)", BTU / HR / FT ** 2 / K), ("BTU/H-FT2-F", BTU / HR / FT ** 2 / K),
         ("BTU/H/FT2/F", BTU / HR / FT ** 2 / K), ("BTU/(HR*FT^2*F)", BTU / HR / FT ** 2 / K),
         ("kcal/(h*m2*C)", 1000 * CALIT / HR)],
        [("W/m2", 1), ("W/m^2", 1), ("kW/m2", 1000), ("W/cm2", 10**4), ("BTU/H-FT2", BTU / HR / FT ** 2),
         ("BTU/(H*FT2)", BTU / HR / FT ** 2), ("BTU/H/FT2", BTU / HR / FT ** 2),
         ("btu/hr/ft^2", BTU / HR / FT ** 2)],
        [("mol", 1), ("moles", 1), ("kmol", 1000), ("mmol", F(1, 1000)), ("millimole", F(1, 1000)),
         ("LBMOL", 1000 * LB)],
        [("mol/s", 1), ("kmol/h", F(1000) / HR), ("KMOL/HR", F(1000) / HR), ("mol/h", 1 / HR),
         ("lbmol/h", 1000 * LB / HR), ("LBMOL/HR", 1000 * LB / HR), ("kmol/s", 1000)],
        [("A", 1), ("amps", 1), ("mA", F(1, 1000)), ("kA", 1000), ("uA", F(1, 10**6)),
         ("\u00b5A", F(1, 10**6)), ("W/V", 1), ("milliamp", None)],
        [("V", 1), ("volts", 1), ("kV", 1000), ("mV", F(1, 1000)), ("W/A", 1),
         ("millivolt", F(1, 1000))],
        [("ohm", 1), ("OHMS", 1), ("kohm", 1000), ("V/A", 1), ("MEGOHM", 10**6), ("megaohm", 10**6),
         ("\u03a9", 1), ("k\u03a9", 1000)],
        [("ppm", F(1, 10**6)), ("PPM", F(1, 10**6)), ("mg/kg", F(1, 10**6)), ("ppb", F(1, 10**9)),
         ("percent", F(1, 100)), ("%", F(1, 100)), ("g/kg", F(1, 1000)), ("kg/kg", 1),
         ("lb/lb", 1)],
        [("rad", 1), ("radians", 1), ("deg", PI / 180), ("degrees", PI / 180),
         ("\u00b0", PI / 180), ("mrad", F(1, 1000)), ("REV", TWO_PI), ("grad", PI / 200),
         ("arcmin", PI / 180 / 60)],
        [("N-M", 1), ("LBF-FT", LBF * FT), ("lbf*in", LBF * IN), ("kN*m", 1000), ("KIP-FT", 1000 * LBF * FT),
         ("N*cm", F(1, 100))],
        [("kVA", 1000), ("MVA", 10**6), ("V*A", 1), ("kV*A", 1000)],
        [("kg*m2", 1), ("lb*ft2", LB * FT ** 2), ("kg*m^2", 1)],
    ]
    # Two names of different dimensions never convert (torque and energy, VA
    # and W), so the names of a group must share one.
    dims = {}
    for dname, _, us in DIMS:
        for u in us:
            dims[u[0]] = dname
    for (n, _, _, _, _, _) in TEMPS:
        dims[n] = "TEMPERATURE"
    alias_of = {a.upper(): (t if isinstance(t, str) else t[0]) for a, t in ALIASES}
    for g in groups:
        named = set()
        for text, _ in g:
            up = text.upper()
            up = alias_of.get(up, up)
            if up in dims:
                named.add(dims[up])
        assert len(named) <= 1, (g[0][0], named)
    values = ["1", "2.5", "-40", "1000", "0.125"]
    lines = [
        "# Conversions as people type them, with results worked out exactly from",
        "# the definitions (Python fractions) by tools/make_units_data.py: change",
        "# the script and run it again rather than editing this file. Columns,",
        "# tab-separated: value, from-unit, to-unit, the exact result to 30",
        "# significant digits. Temperatures as whole units carry their offsets;",
        "# inside a compound unit a temperature is a difference.",
    ]
    assert len(lines) == CASE_HEADER_LINES

    def decimal30(x):
        getcontext().prec = 30
        d = Decimal(x.numerator) / Decimal(x.denominator)
        getcontext().prec = 60
        return "%s" % d

    k = 0
    for g in groups:
        g = [t for t in g if t[1] is not None]
        n = len(g)
        pairs = set()
        for i in range(n):
            for step in (1, 4):
                j = (i + step) % n
                if j != i:
                    pairs.add((i, j))
        for (i, j) in sorted(pairs):
            v = values[k % len(values)]
            k += 1
            exact = F(v) * F(g[i][1]) / F(g[j][1])
            lines.append("%s\t%s\t%s\t%s" % (v, g[i][0], g[j][0], decimal30(exact)))
    # Temperature scales as whole units: amount = degC x factor + offset.
    scale = {"CELSIUS": (F(1), F(0)), "FAHRENHEIT": (F(9, 5), F(32)),
             "KELVIN": (F(1), F("273.15")), "RANKINE": (F(9, 5), F("491.67"))}
    temps = [("\u00b0C", "CELSIUS"), ("degC", "CELSIUS"), ("DEG C", "CELSIUS"), ("C", "CELSIUS"),
             ("\u00b0F", "FAHRENHEIT"), ("F", "FAHRENHEIT"), ("deg F", "FAHRENHEIT"),
             ("K", "KELVIN"), ("kelvin", "KELVIN"), ("\u00b0R", "RANKINE"), ("R", "RANKINE"),
             ("degree celsius", "CELSIUS")]
    for i, (a, sa) in enumerate(temps):
        for step in (1, 3, 5):
            b, sb = temps[(i + step) % len(temps)]
            for v in ("-40", "100"):
                fa, oa = scale[sa]
                fb, ob = scale[sb]
                exact = (F(v) - oa) / fa * fb + ob
                lines.append("%s\t%s\t%s\t%s" % (v, a, b, decimal30(exact)))
    # Gauge pressures: amount = Pa x factor + offset, against 101325 Pa.
    gauge = {"PSIG": (1 / PSI, -ATM / PSI), "BARG": (F(1, 10**5), -ATM / 10**5),
             "KPAG": (F(1, 1000), -ATM / 1000), "KPA": (F(1, 1000), F(0)), "PSI": (1 / PSI, F(0))}
    for a, b in [("PSIG", "KPA"), ("BARG", "PSIG"), ("KPAG", "PSI"), ("PSI", "PSIG"),
                 ("psig", "barg")]:
        fa, oa = gauge[a.upper()]
        fb, ob = gauge[b.upper()]
        for v in ("0", "14.5"):
            exact = (F(v) - oa) / fa * fb + ob
            lines.append("%s\t%s\t%s\t%s" % (v, a, b, decimal30(exact)))
    return lines


MAKES["TEMPERATURE"] = ("temperature", F(1))
BASE_QUANTITIES = ["length", "mass", "time", "temperature", "amount", "current", "luminosity",
                   "angle"]


def exact_decimal(x):
    """X as a finite decimal text; X must have one (its denominator 2^a 5^b)."""
    x = F(x)
    for digits in range(0, 40):
        scaled = x * 10 ** digits
        if scaled.denominator == 1:
            t = str(abs(scaled.numerator)).rjust(digits + 1, "0")
            t = t if digits == 0 else t[:-digits] + "." + t[-digits:]
            return ("-" if x < 0 else "") + t
    raise ValueError("no finite decimal: %s" % x)


def dimension_makes(w):
    w("# What each dimension is made of, in the base quantities")
    w("# %s" % ", ".join(BASE_QUANTITIES))
    w("# (\"time^-2\": a power; \"1\": a pure number), and the size of its common")
    w("# measure in coherent SI units of that make, an exact decimal. Unit expressions")
    w("# (\"BTU/(LB*F)\") find their dimension and factor from these. Angle is a base")
    w("# quantity, so an angle never passes for a pure number; a cycle is one")
    w("# revolution, so HZ, RPM and RAD/S are one dimension and 1/S is not a frequency.")
    w("# Inside a compound unit a temperature is a difference: offsets never apply.")
    w("[Dimension Makes]")
    for name in [d[0] for d in DIMS] + ["TEMPERATURE"]:
        make, size = MAKES[name]
        powers = {}
        for part in make.split():
            if part == "1":
                continue
            quantity, _, power = part.partition("^")
            assert quantity in BASE_QUANTITIES, part
            powers[quantity] = powers.get(quantity, 0) + int(power or 1)
        # Written in the order of the base quantities, as the library writes makes.
        make = " ".join(qn if powers[qn] == 1 else "%s^%d" % (qn, powers[qn])
                        for qn in BASE_QUANTITIES if powers.get(qn, 0) != 0) or "1"
        w("%s = [%s, %s]" % (q(name), q(make), q(exact_decimal(size))))
    w("")


# Definitions of names defined outside this file (the water columns of the basis).
OTHER_DEFINITIONS = [
    ("FTH2O", "1 conventional foot of water = 0.3048 m x 1000 kg/m3 x 9.80665 m/s2 = 2989.06692 Pa (basis: a head against a length)"),
    ("INH2O", "1 conventional inch of water = 0.0254 m x 1000 kg/m3 x 9.80665 m/s2 = 249.08891 Pa (water at 1000 kg/m3, not at 60 degF; basis: a head against a length)"),
    ("MH2O", "1 conventional metre of water = 9806.65 Pa (basis: a head against a length)"),
    ("MMH2O", "1 conventional millimetre of water = 9.80665 Pa (basis: a head against a length)"),
]


def unit_definitions(w, known):
    w("# Each unit's definition, as mensura units --verbose shows it. Names that")
    w("# more than one convention uses say which one they follow here.")
    w("[Unit Definitions]")
    for _, _, us in DIMS:
        for u in us:
            w("%s = %s" % (u[0], q(u[2])))
    for (n, _, _, comment, _, _) in TEMPS:
        w("%s = %s" % (n, q(comment)))
    w("AWG = %s" % q("American Wire Gauge (ASTM B258); converts only by table"))
    for n, text in OTHER_DEFINITIONS:
        w("%s = %s" % (n, q(text)))
    w("")


# Other spellings of the data's names. A name the data defines always means
# what the data says, so none of these is a unit name. A list value
# [unit, "TEMPERATURE"] applies only against a temperature, and inside a
# compound unit (where it is a temperature difference).
ALIASES = [
    # length
    ("INCH", "IN"), ("INCHES", "IN"), ("FOOT", "FT"), ("FEET", "FT"), ("YARD", "YD"),
    ("YARDS", "YD"), ("MILE", "MI"), ("MILES", "MI"), ("METER", "M"), ("METRE", "M"),
    ("METERS", "M"), ("METRES", "M"), ("MICRON", "UM"), ("MICRONS", "UM"), ("MILS", "MIL"),
    ("NAUTICAL MILE", "NMI"),
    # area, volume
    ("SQFT", "FT2"), ("SQ FT", "FT2"), ("SQIN", "IN2"), ("SQ IN", "IN2"), ("SQM", "M2"),
    ("ACRES", "ACRE"), ("HECTARE", "HA"), ("HECTARES", "HA"),
    ("LITRE", "L"), ("LITER", "L"), ("LITRES", "L"), ("LITERS", "L"), ("GALLON", "GAL"),
    ("GALLONS", "GAL"), ("USGAL", "GAL"), ("CUFT", "FT3"), ("CU FT", "FT3"), ("CC", "CM3"),
    ("BARREL", "BBL"), ("BARRELS", "BBL"), ("QUART", "QT"), ("QUARTS", "QT"), ("PINT", "PT"),
    ("PINTS", "PT"),
    # mass, force
    ("POUND", "LB"), ("POUNDS", "LB"), ("LBS", "LB"), ("LBM", "LB"), ("GRAM", "G"),
    ("GRAMS", "G"), ("OUNCE", "OZ"), ("OUNCES", "OZ"), ("T", "TONNE"), ("TONNES", "TONNE"),
    ("GRAIN", "GR"), ("GRAINS", "GR"), ("NEWTON", "N"), ("NEWTONS", "N"), ("KIPS", "KIP"),
    # pressure, energy, power
    ("PASCAL", "PA"), ("PASCALS", "PA"), ("PSIA", "PSI"), ("ATMOSPHERE", "ATM"),
    ("JOULE", "J"), ("JOULES", "J"), ("CALORIE", "CAL"), ("CALORIES", "CAL"), ("KWHR", "KWH"),
    ("WATT", "W"), ("WATTS", "W"), ("HORSEPOWER", "HP"), ("BTUH", "BTU/H"),
    # time
    ("SECOND", "S"), ("SECONDS", "S"), ("SEC", "S"), ("MINUTE", "MIN"), ("MINUTES", "MIN"),
    ("HOUR", "HR"), ("HOURS", "HR"), ("H", "HR"), ("HRS", "HR"), ("D", "DAY"), ("DAYS", "DAY"),
    ("WEEKS", "WEEK"), ("YEARS", "YEAR"), ("YR", "YEAR"),
    # temperature
    ("\u00b0C", "CELSIUS"), ("DEG C", "CELSIUS"), ("DEGREE CELSIUS", "CELSIUS"),
    ("\u00b0F", "FAHRENHEIT"), ("DEG F", "FAHRENHEIT"), ("DEGREE FAHRENHEIT", "FAHRENHEIT"),
    ("\u00b0R", "RANKINE"), ("DEG R", "RANKINE"), ("K", "KELVIN"), ("\u00b0K", "KELVIN"),
    ("C", ("CELSIUS", "TEMPERATURE")), ("F", ("FAHRENHEIT", "TEMPERATURE")),
    ("R", ("RANKINE", "TEMPERATURE")),
    # velocity, frequency, angle
    ("KPH", "KM/H"), ("FPS", "FT/S"), ("FPM", "FT/MIN"), ("KNOTS", "KNOT"), ("KT", "KNOT"),
    ("HERTZ", "HZ"), ("CPS", "HZ"), ("REV/MIN", "RPM"), ("R/MIN", "RPM"), ("DEGREE", "DEG"),
    ("DEGREES", "DEG"), ("\u00b0", "DEG"), ("RADIAN", "RAD"), ("RADIANS", "RAD"),
    # electrical, amount, concentration
    ("AMP", "A"), ("AMPS", "A"), ("AMPERE", "A"), ("AMPERES", "A"), ("VOLT", "V"),
    ("VOLTS", "V"), ("OHMS", "OHM"), ("\u03a9", "OHM"), ("\u2126", "OHM"), ("MOLE", "MOL"),
    ("MOLES", "MOL"), ("%", "PERCENT"),
]

# SI prefixes: the power of ten of each. With letter case ignored M is milli
# or mega and P pico or peta: they are listed with both powers, so a name
# prefixed with them is refused as ambiguous unless the data defines it (MM,
# MPA, MW) or the prefix is spelled out (MEGAWATT, MILLIBAR).
PREFIXES = [
    ("T", 12), ("G", 9), ("K", 3), ("H", 2), ("DA", 1), ("D", -1), ("C", -2), ("U", -6),
    ("\u00b5", -6), ("\u03bc", -6), ("N", -9),
    ("M", (-3, 6)), ("P", (-12, 15)),
    ("TERA", 12), ("GIGA", 9), ("MEGA", 6), ("KILO", 3), ("HECTO", 2), ("DECA", 1),
    ("DEKA", 1), ("DECI", -1), ("CENTI", -2), ("MILLI", -3), ("MICRO", -6), ("NANO", -9),
    ("PICO", -12),
]

# The units that take an SI prefix: the SI units and the few others people
# prefix (the litre, bar, torr, electronvolt, watt hour, volt ampere).
PREFIXABLE = ["M", "G", "S", "L", "N", "PA", "J", "W", "V", "A", "OHM", "HZ", "MOL", "EV",
              "BAR", "TORR", "WH", "VA", "VAR", "KELVIN", "RAD", "CAL"]


def aliases(w, known):
    w("# Other spellings of the data's names: alias = the unit it names. A name the")
    w("# data defines always wins, so no alias is a unit name. [unit, \"TEMPERATURE\"]")
    w("# applies only against a temperature, and inside a compound unit, where a")
    w("# temperature is a difference (BTU/(LB*F)).")
    w("[Unit Aliases]")
    seen = set()
    for name, target in ALIASES:
        key = name.upper()
        assert key not in known and key not in seen, name
        seen.add(key)
        if isinstance(target, tuple):
            assert target[0] in known, target
            w("%s = [%s, %s]" % (q(name), q(target[0]), q(target[1])))
        else:
            assert target in known, target
            w("%s = %s" % (q(name), q(target)))
    w("")


def prefixes(w, known):
    w("# SI prefixes: prefix = its power of ten. With letter case ignored M is milli")
    w("# or mega and P pico or peta, so those two stand only spelled out (MEGA, MILLI,")
    w("# PICO) or in a name the data defines (MM, MPA, MW). A defined name or an alias")
    w("# always wins over a prefixed reading.")
    w("[Unit Prefixes]")
    for name, power in PREFIXES:
        if isinstance(power, tuple):
            w("%s = [%s]  # ambiguous: a name needs the prefix spelled out" % (q(name), ", ".join(str(p) for p in power)))
        else:
            w("%s = %d" % (q(name), power))
    w("")
    w("# The units that take a prefix (the value says what the unit is).")
    w("[Prefixable Units]")
    for name in PREFIXABLE:
        assert name in known, name
        w("%s = %s" % (name, q("prefixable")))
    w("")


def threshold_entry(area):
    """The lookup entry v whose match bound v + 0.05 (computed in doubles, as
    the lookup does) is the smallest double not below AREA: every value up
    to the area, and none above it, finds the row."""
    a = float(area)
    v = a - 0.05
    while v + 0.05 < a:
        v = math.nextafter(v, math.inf)
    while math.nextafter(v, -math.inf) + 0.05 >= a:
        v = math.nextafter(v, -math.inf)
    return repr(v)


def below_entry(a):
    """The lookup entry whose match bound is the largest double below A."""
    v = float(a) - 0.05
    while v + 0.05 >= a:
        v = math.nextafter(v, -math.inf)
    while math.nextafter(v, math.inf) + 0.05 < a:
        v = math.nextafter(v, math.inf)
    return repr(v)


def wire_tables(w):
    w("# Wire sizes: the American Wire Gauge from 4/0 to 40 (ASTM B258: d = 0.005 in")
    w("# x 92^((36 - n)/39), area = pi/4 d2 in mm2, d2 in mil2 = circular mils) and")
    w("# the standard metric sizes (IEC 60228). Gauges above 1 are numbered 0 (1/0),")
    w("# -1 (2/0), -2 (3/0), -3 (4/0).")
    w("#")
    w("# How the tables are laid out. A conversion walks a lookup object's")
    w("# from-column in order and takes the first row whose entry v has the value")
    w("# x within 0.05, or above it: the first row with x <= v + 0.05. So:")
    w("# - Gauge to area: a row per gauge n (entry n), and before each a row")
    w("#   n - 0.1 whose value is \"nan\" (no value): n matches x from n - 0.05 to")
    w("#   n + 0.05, and everything between two gauges, below 4/0 or above 40")
    w("#   (the last row, 1e308) gives nan: not a gauge, never the nearest one.")
    w("# - Area to gauge: a row per gauge, smallest area first, whose entry is the")
    w("#   gauge's area less 0.05, to the bit: the entry whose bound v + 0.05 is the")
    w("#   smallest double the rule can give at or above the area (the area itself,")
    w("#   or where the sum's rounding cannot give it, the double above; for areas")
    w("#   below 0.05 within 7e-18). So a value converts to the smallest gauge whose")
    w("#   area is not below it, never to a smaller one; a negative area or one")
    w("#   above 4/0 gives nan.")
    w("# units_factor_ver2_lookup_WireSizes compares entries as texts: the gauge")
    w("# columns also list the large gauges by name (4/0 ... 1/0, 0000 ... 00) and")
    w("# the metric-to-gauge table the standard sizes, after the rows numbers")
    w("# reach, so a name read as a number (4/0 as 4) never matches. A lookup that")
    w("# ends in AWG answers with the gauge number (-3 for 4/0).")
    names = [str(n) for n in GAUGES]
    extra = [AWG_NAMES[n] for n in (-3, -2, -1, 0)] + [AWG_ZEROS[n] for n in (-3, -2, -1)]
    extra_g = [-3, -2, -1, 0, -3, -2, -1]
    NAN = "nan"
    LAST = "1e308"

    def col(vals):
        items = [q(v) for v in vals]
        rows = [", ".join(items[i:i + 6]) for i in range(0, len(items), 6)]
        return "[" + ",\n       ".join(rows) + "]"

    def gauge_rows(value):
        """From- and to-column of a gauge-to-X table: VALUE(n) per gauge."""
        frm, to = [], []
        for n in GAUGES:
            frm += [r(F(n) - F(1, 10)), str(n)]
            to += [NAN, value(n)]
        frm.append(LAST)
        to.append(NAN)
        return frm + extra, to + [value(n) for n in extra_g]

    def smallest_sqmm(n):
        a = awg_mm2(n)
        for s in SQMM_SIZES:
            if F(s) >= a:
                return s
        return None

    tables = [("MM2", lambda n: r(awg_mm2(n))), ("CMIL", lambda n: r(awg_cmil(n))),
              ("KCMIL", lambda n: r(awg_cmil(n) / 1000)), ("SQMM", smallest_sqmm)]
    for unit, value in tables:
        if unit == "SQMM":
            w("# The smallest standard metric size with at least the gauge's area (20 AWG")
            w("# and finer, below 0.5 mm2, give 0.5).")
        w('["Wire AWG to %s"]' % unit)
        frm, to = gauge_rows(value)
        w("AWG = %s" % col(frm))
        w("%s = %s" % (unit, col(to)))
        w("")

    rev = list(reversed(GAUGES))  # smallest area first

    def smallest_awg(s):
        for n in rev:
            if awg_mm2(n) >= F(s):
                return n
        return None

    sizes = [s for s in SQMM_SIZES if smallest_awg(s) is not None]
    areas = [("MM2", awg_mm2), ("CMIL", awg_cmil), ("KCMIL", lambda n: awg_cmil(n) / 1000),
             ("SQMM", awg_mm2)]
    for unit, area in areas:
        if unit == "SQMM":
            w("# A metric size is an area in mm2: the same rows as MM2; then the standard")
            w("# sizes up to 95 mm2 by name, for the text lookup.")
        w('["Wire %s to AWG"]' % unit)
        frm = [below_entry(0.0)] + [threshold_entry(area(n)) for n in rev] + [LAST]
        to = [NAN] + [str(n) for n in rev] + [NAN]
        if unit == "SQMM":
            frm += sizes
            to += [str(smallest_awg(s)) for s in sizes]
        w("%s = %s" % (unit, col(frm)))
        w("AWG = %s" % col(to))
        w("")

    # An area to the smallest standard metric size not below it, laid out as
    # area to gauge; beyond the largest size, nan.
    mm2_per = {"MM2": F(1), "CMIL": CMIL * 10**6, "KCMIL": 1000 * CMIL * 10**6}
    for unit in ("MM2", "CMIL", "KCMIL"):
        if unit == "MM2":
            w("# An area to the smallest standard metric size (IEC 60228) not below it,")
            w("# laid out as an area to a gauge; above %s mm2, nan." % SQMM_SIZES[-1])
        w('["Wire %s to SQMM"]' % unit)
        frm = [below_entry(0.0)] + [threshold_entry(F(s) / mm2_per[unit]) for s in SQMM_SIZES]
        w("%s = %s" % (unit, col(frm + [LAST])))
        w("SQMM = %s" % col([NAN] + SQMM_SIZES + [NAN]))
        w("")


# --- IAPWS-95 ---------------------------------------------------------------
# The IAPWS Formulation 1995 for the thermodynamic properties of ordinary water
# substance (IAPWS R6-95(2018); W. Wagner and A. Pruss, J. Phys. Chem. Ref.
# Data 31 (2002) 387-535): coefficients of its residual Helmholtz energy,
# Table 2 of the release, terms 1-54. Terms 55-56 (the non-analytic terms
# near the critical point) carry exp(-C (delta-1)^2 - D (tau-1)^2), below
# exp(-400) for liquid water at 1 atm, and are left out.
IAPWS_R = 461.51805        # specific gas constant, J/(kg K) (R6-95(2018), eq. 1)
IAPWS_TC = 647.096         # critical temperature, K
IAPWS_RHOC = 322.0         # critical density, kg/m3
IAPWS_N = [
    0.12533547935523e-1, 0.78957634722828e1, -0.87803203303561e1, 0.31802509345418,
    -0.26145533859358, -0.78199751687981e-2, 0.88089493102134e-2,
    -0.66856572307965, 0.20433810950965, -0.66212605039687e-4, -0.19232721156002,
    -0.25709043003438, 0.16074868486251, -0.40092828925807e-1, 0.39343422603254e-6,
    -0.75941377088144e-5, 0.56250979351888e-3, -0.15608652257135e-4, 0.11537996422951e-8,
    0.36582165144204e-6, -0.13251180074668e-11, -0.62639586912454e-9, -0.10793600908932,
    0.17611491008752e-1, 0.22132295167546, -0.40247669763528, 0.58083399985759,
    0.49969146990806e-2, -0.31358700712549e-1, -0.74315929710341, 0.47807329915480,
    0.20527940895948e-1, -0.13636435110343, 0.14180634400617e-1, 0.83326504880713e-2,
    -0.29052336009585e-1, 0.38615085574206e-1, -0.20393486513704e-1, -0.16554050063734e-2,
    0.19955571979541e-2, 0.15870308324157e-3, -0.16388568342530e-4, 0.43613615723811e-1,
    0.34994005463765e-1, -0.76788197844621e-1, 0.22446277332006e-1, -0.62689710414685e-4,
    -0.55711118565645e-9, -0.19905718354408, 0.31777497330738, -0.11841182425981,
    -0.31306260323435e2, 0.31546140237781e2, -0.25213154341695e4]
IAPWS_C = [0] * 7 + [1] * 15 + [2] * 20 + [3] * 4 + [4] + [6] * 4 + [0] * 3
IAPWS_D = [1, 1, 1, 2, 2, 3, 4,
           1, 1, 1, 2, 2, 3, 4, 4, 5, 7, 9, 10, 11, 13, 15, 1, 2, 2, 2, 3, 4, 4, 4, 5, 6, 6, 7,
           9, 9, 9, 9, 9, 10, 10, 12, 3, 4, 4, 5, 14, 3, 6, 6, 6,
           3, 3, 3]
IAPWS_T = [-0.5, 0.875, 1, 0.5, 0.75, 0.375, 1,
           4, 6, 12, 1, 5, 4, 2, 13, 9, 3, 4, 11, 4, 13, 1, 7, 1, 9, 10, 10, 3, 7, 10, 10, 6, 10,
           10, 1, 2, 3, 4, 8, 6, 9, 8, 16, 22, 23, 23, 10, 50, 44, 46, 50,
           0, 1, 4]
IAPWS_GAUSS = [(20, 150, 1.21, 1), (20, 150, 1.21, 1), (20, 250, 1.25, 1)]  # alpha beta gamma eps


def iapws95_pressure(rho, t_kelvin):
    """p(rho, T) in Pa: rho R T (1 + delta dphi_r/ddelta), IAPWS-95 eq. (6.1)."""
    delta = rho / IAPWS_RHOC
    tau = IAPWS_TC / t_kelvin
    s = 0.0
    for i in range(54):
        n, c, d, t = IAPWS_N[i], IAPWS_C[i], IAPWS_D[i], IAPWS_T[i]
        if i < 7:
            s += n * d * delta ** (d - 1) * tau ** t
        elif i < 51:
            s += n * math.exp(-delta ** c) * (delta ** (d - 1) * tau ** t * (d - c * delta ** c))
        else:
            a, b, g, e = IAPWS_GAUSS[i - 51]
            s += (n * delta ** d * tau ** t *
                  math.exp(-a * (delta - e) ** 2 - b * (tau - g) ** 2) *
                  (d / delta - 2 * a * (delta - e)))
    return rho * IAPWS_R * t_kelvin * (1 + delta * s)


# The release's check value (Table 7): T = 300 K, rho = 996.556 kg/m3 gives
# p = 0.0992418352 MPa.
assert abs(iapws95_pressure(996.556, 300) - 99241.8352) < 0.01


def iapws95_density(t_celsius, p_pa=101325.0):
    """The liquid density in kg/m3 at t (ITS-90, degC) and p, by Newton steps on p(rho)."""
    t_kelvin = t_celsius + 273.15
    rho = 1000.0
    for _ in range(50):
        f = iapws95_pressure(rho, t_kelvin) - p_pa
        h = 1e-4
        slope = (iapws95_pressure(rho + h, t_kelvin) - iapws95_pressure(rho - h, t_kelvin)) / (2 * h)
        step = f / slope
        rho -= step
        if abs(step) < 1e-12:
            break
    return rho


WATER_T = [F(n, 2) * 5 for n in range(0, 41)]  # every 2.5 degC, 0 to 100


def listings(w):
    w("# Listing objects for interpolation (poly_get_from_object and")
    w("# poly_get_from_objects): \"Listing\" holds the ascending abscissas, and one")
    w("# attribute per abscissa, named by its text, holds the ordinate. \"Unit\"")
    w("# names the ordinates' unit (the base object's, for a two-way table).")
    w("#")
    w("# Density of liquid water in kg/m3 against temperature in degrees Celsius")
    w("# (ITS-90) at 101.325 kPa, from the IAPWS-95 formulation itself (IAPWS")
    w("# R6-95(2018); W. Wagner and A. Pruss, J. Phys. Chem. Ref. Data 31 (2002)")
    w("# 387): R = 461.51805 J/(kg K), Tc = 647.096 K, rhoc = 322 kg/m3 and the")
    w("# coefficients of its Table 2, solved for the density at that pressure.")
    w("# Every 2.5 degC, to 0.0001 kg/m3: close enough that the three-point")
    w("# interpolation stays within 0.003 kg/m3 of the formulation at any whole")
    w("# degree from 0 to 100 degC.")
    w("[Water Density]")
    w('Unit = "KG/M3"')
    w("Listing = [%s]" % ", ".join(exact(t) for t in WATER_T))
    for t in WATER_T:
        w("%s = %.4f" % (exact(t), iapws95_density(float(t))))
    w("")
    temps = list(range(-20, 101, 5))
    pressures = ["80", "90", "100", "101.325", "110", "120"]
    M = F("0.02896546")         # molar mass of dry air, kg/mol (CIPM-2007, x_CO2 = 0.0004)
    R = F("8.314462618")        # molar gas constant, J/(mol K) (CODATA 2018)
    w("# Density of dry air in kg/m3 against temperature (degC) and pressure (kPa),")
    w("# from the ideal-gas law rho = p M / (R T), T = t + 273.15 K, with")
    w("# M = 0.02896546 kg/mol (CIPM-2007 equation for the density of moist air,")
    w("# A. Picard et al., Metrologia 45 (2008) 149, dry air with 0.04 % CO2) and")
    w("# R = 8.314462618 J/(mol K) (CODATA 2018). Every 5 degC, to 8 significant")
    w("# figures: the three-point interpolation stays within 1e-6 of the ideal-gas")
    w("# value anywhere inside the table. Two-way table: the base object lists the")
    w("# temperatures, and \"Air Density - PRESSURE=T\" lists the pressures at T.")
    w("[Air Density]")
    w('Unit = "KG/M3"')
    w("Listing = [%s]" % ", ".join(str(t) for t in temps))
    w("")
    for t in temps:
        w('["Air Density - PRESSURE=%d"]' % t)
        w("Listing = [%s]" % ", ".join(pressures))
        for p in pressures:
            rho = F(p) * 1000 * M / (R * (F(t) + F("273.15")))
            w("%s = %s" % (p, "%.8g" % float(rho)))
        w("")


if __name__ == "__main__":
    main()
