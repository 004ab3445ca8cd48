# Puts the release's date and version into a page's title line, whose source
# leaves them out, so that they are written once (packaging/changelog, the
# project's version).
#   cmake -DIN=page.1 -DOUT=page.1 -DDATE=YYYY-MM-DD -DVERSION=x.y.z -P title.cmake
file(READ "${IN}" page)
string(REGEX REPLACE "^\\.TH ([A-Z]+) 1 \"\" syncdemos " ".TH \\1 1 ${DATE} \"syncdemos ${VERSION}\" "
    titled "${page}")
if(titled STREQUAL page)
    message(FATAL_ERROR "${IN} does not begin with .TH NAME 1 \"\" syncdemos")
endif()
file(WRITE "${OUT}" "${titled}")
