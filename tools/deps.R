# Suggested packages of the integrations that come from CRAN and may fail to
# build on an older system: a failure warns and their tests skip, while
# every other package stays required.
# RPostgres compiles against libpq; without it (or a server) the PostgreSQL
# tests skip too.
quorvel_optional <- c("marginaleffects", "collapse", "insight", "parsnip", "workflows", "tune",
                      "yardstick", "RPostgres")

# Versions that marginaleffects needs when it summarises posterior draws but
# does not declare (Debian's are older): older or missing ones come from CRAN.
quorvel_floors <- c(backports = "1.5.0", collapse = "2.0.18")

# Installs what the package needs and is missing: as root on a Debian-like
# system through its prebuilt r-cran-* packages where they exist (much faster
# than building from source, which matters for the big suggested packages),
# the rest from the configured CRAN repository into the first writable
# library (a personal one if none is).
quorvel_deps <- function(extra = character()) {
  desc <- read.dcf("DESCRIPTION", fields = c("Imports", "LinkingTo", "Suggests"))
  fields <- unlist(strsplit(paste(desc[!is.na(desc)], collapse = ","), ","))
  pkgs <- trimws(sub("\\(.*", "", fields))
  # duckdb has no prebuilt Debian package and compiles from source for a long
  # time: its tests are skipped without it, and bench/bigdata.R installs it
  # into bench/lib.
  pkgs <- setdiff(unique(c(pkgs[nzchar(pkgs)], extra)),
                  c("R", rownames(installed.packages(priority = "base")), "duckdb"))
  # The PostgreSQL tests need a server and RPostgres, which compiles against
  # libpq: without them those tests are skipped, so neither stops the install.
  if ("RPostgres" %in% pkgs && !requireNamespace("RPostgres", quietly = TRUE)) {
    quorvel_apt_system(c("postgresql", "libpq-dev"))
    # RPostgres itself has no Debian package; its dependencies have, much
    # faster to install than to build.
    rpg_deps <- c("DBI", "bit64", "blob", "hms", "lubridate", "plogr", "withr")
    rpg_deps <- rpg_deps[!vapply(rpg_deps, requireNamespace, logical(1), quietly = TRUE)]
    if (length(rpg_deps)) quorvel_apt_install(rpg_deps)
  } else if ("RPostgres" %in% pkgs) {
    quorvel_apt_system("postgresql")
  }
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    missing <- quorvel_apt_install(missing)
  }
  if (length(missing)) {
    message("Installing missing packages: ", paste(missing, collapse = ", "))
    still <- quorvel_cran_install(missing)
    optional <- intersect(still, quorvel_optional)
    if (length(optional)) {
      warning("Could not install the optional ", paste(optional, collapse = ", "),
              ": the tests that need them are skipped.", call. = FALSE)
    }
    still <- setdiff(still, quorvel_optional)
    if (length(still)) stop("Could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
  if ("marginaleffects" %in% pkgs) quorvel_floor_install(quorvel_floors)
  invisible(TRUE)
}

# Installs `pkgs` from CRAN into the first writable library and returns those
# still missing.
quorvel_cran_install <- function(pkgs) {
  lib <- .libPaths()[file.access(.libPaths(), 2) == 0][1]
  if (is.na(lib)) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  install.packages(pkgs, lib = lib, Ncpus = max(1L, parallel::detectCores() %/% 2L))
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

# Brings the packages of `floors` (name = minimum version) to those versions
# from CRAN, reading the installed version without loading the package (a
# loaded old copy would be the one used). Only optional integrations need
# them, so a failure warns.
quorvel_floor_install <- function(floors) {
  version <- function(p) suppressWarnings(utils::packageDescription(p, fields = "Version"))
  below <- function(p) {
    v <- version(p)
    is.na(v) || utils::compareVersion(v, floors[[p]]) < 0
  }
  old <- names(floors)[vapply(names(floors), below, logical(1))]
  if (!length(old)) return(invisible(TRUE))
  message("Installing newer versions from CRAN: ", paste(old, collapse = ", "))
  quorvel_cran_install(old)
  old <- old[vapply(old, below, logical(1))]
  if (length(old)) {
    warning("Could not install ", paste0(old, " >= ", floors[old], collapse = ", "),
            ": the marginaleffects tests are skipped.", call. = FALSE)
  }
  invisible(TRUE)
}

# Installs what it can of `pkgs` through Debian's r-cran-* packages when
# running as root with apt-get, and returns the packages still missing.
quorvel_apt_install <- function(pkgs) {
  is_root <- .Platform$OS.type == "unix" && identical(Sys.info()[["effective_user"]], "root")
  if (!is_root || !nzchar(Sys.which("apt-get")) || !nzchar(Sys.which("apt-cache"))) {
    return(pkgs)
  }
  debs <- paste0("r-cran-", tolower(pkgs))
  available <- function() {
    vapply(debs, function(d) {
      out <- suppressWarnings(system2("apt-cache", c("policy", d), stdout = TRUE,
                                      stderr = FALSE))
      any(grepl("Candidate: ", out) & !grepl("Candidate: \\(none\\)", out))
    }, logical(1))
  }
  have <- available()
  if (!all(have)) {
    # A fresh machine may have empty or stale package lists.
    system2("apt-get", c("update", "-qq"), stdout = FALSE)
    have <- available()
  }
  if (any(have)) {
    message("Installing from Debian: ", paste(debs[have], collapse = ", "))
    Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
    system2("apt-get", c("install", "-y", "-q", "--no-install-recommends",
                         "-o", "DPkg::Lock::Timeout=600", debs[have]))
  }
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

# Installs the Debian packages `debs` that are not installed, through apt as
# root; does nothing otherwise (the tests that need them are then skipped).
quorvel_apt_system <- function(debs) {
  is_root <- .Platform$OS.type == "unix" && identical(Sys.info()[["effective_user"]], "root")
  if (!is_root || !nzchar(Sys.which("apt-get")) || !nzchar(Sys.which("dpkg-query"))) {
    return(invisible(FALSE))
  }
  installed <- vapply(debs, function(d) {
    out <- suppressWarnings(system2("dpkg-query", c("-W", "-f='${Status}'", d), stdout = TRUE,
                                    stderr = FALSE))
    any(grepl("install ok installed", out))
  }, logical(1))
  if (all(installed)) return(invisible(TRUE))
  message("Installing from Debian: ", paste(debs[!installed], collapse = ", "))
  Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
  apt <- function() {
    system2("apt-get", c("install", "-y", "-q", "--no-install-recommends",
                         "-o", "DPkg::Lock::Timeout=600", debs[!installed]))
  }
  # A fresh machine may have empty or stale package lists.
  if (apt() != 0) {
    system2("apt-get", c("update", "-qq"), stdout = FALSE)
    apt()
  }
  invisible(TRUE)
}

# Builds and installs this checkout into a private library and puts it first
# on the library path, so that a stale installed copy is never the one tested.
# --preclean: R's make knows nothing of the headers, so an object file left
# from an earlier build would keep an old layout of the shared structs.
quorvel_install <- function(lib = file.path(tempdir(), "quorvel-lib")) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores() %/% 2L)))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib), "."))
  if (status != 0) stop("R CMD INSTALL failed.", call. = FALSE)
  .libPaths(c(lib, .libPaths()))
  invisible(lib)
}
