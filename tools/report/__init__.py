"""The reports of make bench, make timeline and make stepthrough, a module
for each; run as python3 -m report (see __main__)."""
