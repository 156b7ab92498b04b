# A throwaway PostgreSQL server on the loopback for the tests that need one
# (tools/pg-server.sh), stopped when the tests end, passed or failed. When it
# cannot be had, `pg_server$reason` says why and pg_connect() skips.
pg_server <- local({
  script <- normalizePath(file.path("..", "..", "tools", "pg-server.sh"), mustWork = FALSE)
  reason <- if (!identical(Sys.getenv("NOT_CRAN"), "true")) {
    "a server is started only when NOT_CRAN is \"true\""
  } else if (!nzchar(system.file(package = "RPostgres"))) {
    "RPostgres is not installed"
  } else if (!file.exists(script) || !nzchar(Sys.which("bash"))) {
    "tools/pg-server.sh (and bash) are not at hand outside the checkout"
  }
  if (!is.null(reason)) return(list(reason = reason))
  dir <- tempfile("quorvel-pg-")
  out <- suppressWarnings(system2("bash", c(shQuote(script), "start", shQuote(dir)),
                                  stdout = TRUE, stderr = TRUE, timeout = 120))
  port <- suppressWarnings(as.integer(readLines(file.path(dir, "port"), warn = FALSE)))
  stop_server <- function() {
    system2("bash", c(shQuote(script), "stop", shQuote(dir)), stdout = FALSE, stderr = FALSE,
            timeout = 60)
  }
  if (!is.null(attr(out, "status")) || length(port) != 1L || is.na(port)) {
    stop_server()
    return(list(reason = paste("the server did not start:", paste(out, collapse = " "))))
  }
  withr::defer(stop_server(), teardown_env())
  list(port = port)
})

# A connection to the test server's database, or a skip saying why there is none.
pg_connect <- function() {
  if (is.null(pg_server$port)) testthat::skip(paste("No PostgreSQL server:", pg_server$reason))
  # RPostgres asks timedatectl for the time zone unless TZ is set, and warns
  # where there is no systemd.
  tz <- if (!nzchar(Sys.getenv("TZ"))) c(TZ = "UTC")
  withr::with_envvar(tz, DBI::dbConnect(RPostgres::Postgres(), host = "127.0.0.1",
                                        port = pg_server$port, user = "postgres",
                                        dbname = "quorvel", connect_timeout = 10))
}
