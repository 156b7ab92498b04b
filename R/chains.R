# Several chains: running them in the session, in worker processes or on a
# user's cluster with one L'Ecuyer-CMRG stream each, and merging their
# results. Where they start is start.R's business.
#
# Reproducibility: with chains > 1 one integer is drawn from the session's
# generator; it seeds an L'Ecuyer-CMRG stream sequence and chain k runs on
# stream k, wherever it runs. The results therefore depend on the seed and
# the number of chains, never on `cores` or the backend. With chains = 1 the
# chain runs in the session on the session's own generator: exactly the
# single-chain fit.
#
# Output: a worker process prints nothing (the native progress of a chain
# would interleave with the others'); with `verbose` the parent reports each
# chain as it finishes. Chains run one after another in the session print
# their own progress under a "Chain k of K" header.
#
# Interrupts and errors: the worker processes are killed and reaped on the
# way out (Ctrl-C included), so none is left behind. On a cluster the user
# passes (a parallel cluster or a future plan) nothing is killed: after a
# failure the chains already sent are waited for, so that the cluster is
# left clean for its next use.

# The RNG streams of `chains` chains from one integer drawn from the
# session's generator. The session's RNG kind and state are as before except
# for that one draw.
chain_streams <- function(chains) {
  seed <- sample.int(.Machine$integer.max, 1L)
  restore <- save_rng()
  on.exit(restore())
  kinds <- RNGkind()
  RNGkind("L'Ecuyer-CMRG", kinds[2L], kinds[3L])
  set.seed(seed)
  streams <- vector("list", chains)
  streams[[1L]] <- get(".Random.seed", envir = globalenv())
  for (k in seq_len(chains)[-1L]) {
    streams[[k]] <- parallel::nextRNGStream(streams[[k - 1L]])
  }
  streams
}

# Returns a function that puts back the session's RNG kind and state.
save_rng <- function() {
  kinds <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = globalenv())
  function() {
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    if (had_seed) {
      assign(".Random.seed", seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  }
}

# Runs one chain on its stream, in whatever process this is. Errors and
# warnings come back as values so that the parent reports them, naming the
# chain, the same way whichever process ran it.
run_chain_task <- function(task, run_one) {
  assign(".Random.seed", task$stream, envir = globalenv())
  warnings <- character()
  value <- tryCatch(
    withCallingHandlers(run_one(task$init), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) structure(list(message = conditionMessage(e)),
                                  class = "quorvel_chain_error")
  )
  list(value = value, warnings = unique(warnings))
}

# Turns the outcome of a chain into its result, re-raising its error or
# warnings with the chain's number.
chain_outcome <- function(out, k) {
  if (!is.list(out)) {
    abort("Chain ", k, ": its worker process died before returning a result",
          if (inherits(out, "try-error")) paste0(" (", trimws(out), ")"), ".")
  }
  if (inherits(out$value, "quorvel_chain_error")) {
    abort("Chain ", k, " failed: ", out$value$message)
  }
  for (w in out$warnings) warning("Chain ", k, ": ", w, call. = FALSE)
  out$value
}

# Runs `chains` chains and returns their results in chain order.
# `run_one(init)` runs one chain in the current session on the current RNG
# and returns its result; it carries all the data, and must survive being
# serialized to a socket worker that loads quorvel. `inits` holds one start
# per chain (see disperse_inits()). `backend` "auto" forks on Unix-alikes and
# uses a socket cluster elsewhere; with one core the chains run in the
# session. Every backend gives the same chains.
sample_chains <- function(run_one, inits, chains = length(inits), cores = 1L,
                          backend = c("auto", "fork", "psock"), verbose = FALSE,
                          cluster = NULL) {
  backend <- if (identical(backend, eval(formals(sample_chains)$backend))) "auto" else
    check_choice(backend, c("auto", "fork", "psock"), "backend")
  if (!is.function(run_one)) abort("`run_one` must be a function of one start.")
  if (!is.list(inits) || length(inits) != chains) {
    abort("`inits` must be a list of ", chains, " starting points, one per chain; it ",
          "has ", if (is.list(inits)) length(inits) else "none", ".")
  }
  if (chains == 1L) return(list(run_one(inits[[1L]])))

  streams <- chain_streams(chains)
  tasks <- lapply(seq_len(chains), function(k) list(init = inits[[k]], stream = streams[[k]]))
  if (!is.null(cluster)) {
    outs <- if (identical(cluster, "future")) run_future(tasks, run_one, verbose) else
      run_cluster(cluster, tasks, run_one, verbose)
    return(collect_outcomes(outs))
  }
  workers <- min(cores, chains)
  if (backend == "auto") {
    backend <- if (workers == 1L) "session" else
      if (.Platform$OS.type == "unix") "fork" else "psock"
  } else if (backend == "fork" && .Platform$OS.type != "unix") {
    abort("`backend = \"fork\"` needs a Unix-alike; use \"psock\" on this platform.")
  }
  if (workers == 1L && backend != "psock") backend <- "session"
  outs <- switch(backend,
                 session = run_in_session(tasks, run_one, verbose),
                 fork = run_forked(tasks, run_one, workers, verbose),
                 psock = run_psock(tasks, run_one, workers, verbose))
  collect_outcomes(outs)
}

# The chains' results in order, or the first failure's error.
collect_outcomes <- function(outs) {
  failed <- which(vapply(outs, function(o) is.list(o) &&
                           inherits(o$value, "quorvel_chain_error"), logical(1L)))
  if (length(failed)) chain_outcome(outs[[failed[1L]]], failed[1L])
  lapply(seq_along(outs), function(k) chain_outcome(outs[[k]], k))
}

# Chains on a cluster the user made: its nodes must have quorvel installed.
# The chains are dealt out as nodes become free; after a failure no new chain
# is sent and those running are waited for, and so they are after an
# interrupt (a second one leaves them), so that the cluster is left clean.
run_cluster <- function(cl, tasks, run_one, verbose) {
  run <- next_run()
  # A function of the global environment: it travels without quorvel's namespace.
  has_quorvel <- function() requireNamespace("quorvel", quietly = TRUE)
  environment(has_quorvel) <- globalenv()
  ok <- tryCatch({
    send_call <- utils::getFromNamespace("sendCall", "parallel")
    for (node in seq_along(cl)) send_call(cl[[node]], has_quorvel, list(), tag = c(run, -node))
    ok <- logical(length(cl))
    for (i in seq_along(cl)) {
      got <- receive_current(cl, run)
      ok[-got$tag[2L]] <- isTRUE(got$value)
    }
    ok
  }, error = function(e) {
    abort("The nodes of `cluster` cannot be reached (", conditionMessage(e), "); was it ",
          "stopped with `parallel::stopCluster()`? Make a new one.")
  })
  if (!all(ok)) {
    abort("quorvel is not installed on node", if (sum(!ok) > 1L) "s", " ",
          paste(which(!ok), collapse = ", "), " of `cluster`; install it there, or point ",
          "the nodes to a library that has it with ",
          "`parallel::clusterCall(cl, .libPaths, \"<library>\")`.")
  }
  dispatch_chains(cl, tasks, run_one, verbose, drain = TRUE, run = run)
}

# Every dispatch to a cluster has its own number, sent with each call and
# returned with its result: results an interrupted fit left in the sockets
# carry an older number and are skipped.
dispatches <- new.env(parent = emptyenv())
next_run <- function() {
  dispatches$n <- (if (is.null(dispatches$n)) 0 else dispatches$n) + 1
  dispatches$n
}

# The next result of dispatch `run` from any node of `cl`.
receive_current <- function(cl, run) {
  recv_one <- utils::getFromNamespace("recvOneResult", "parallel")
  repeat {
    got <- recv_one(cl)
    if (is.numeric(got$tag) && length(got$tag) == 2L && got$tag[1L] == run) return(got)
  }
}

# Sends the chains to the nodes of `cl` and collects their results as they
# come (parallel's own node protocol, which clusterApplyLB() uses too). On a
# failure it returns at once, or with `drain` after the results of the chains
# still running have come back; with `drain` an interrupt waits for them too.
dispatch_chains <- function(cl, tasks, run_one, verbose, drain, run = next_run()) {
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  chains <- length(tasks)
  outs <- vector("list", chains)
  next_k <- 1L
  pending <- 0L
  finished <- FALSE
  if (drain) on.exit(if (!finished && pending > 0L) drain_cluster(cl, run, pending))
  for (node in seq_len(min(length(cl), chains))) {
    send_call(cl[[node]], run_chain_task, list(tasks[[next_k]], run_one), tag = c(run, next_k))
    next_k <- next_k + 1L
    pending <- pending + 1L
  }
  failed <- FALSE
  done <- 0L
  while (pending > 0L) {
    got <- receive_current(cl, run)
    pending <- pending - 1L
    done <- done + 1L
    k <- got$tag[2L]
    outs[k] <- list(got$value)
    if (verbose && !failed) {
      message("Chain ", k, " of ", chains, " finished (", done, " of ", chains, " done)")
    }
    if (!is.list(got$value) || inherits(got$value$value, "quorvel_chain_error")) {
      if (!drain) return(outs)  # the caller stops the workers
      failed <- TRUE
    }
    if (!failed && next_k <= chains) {
      send_call(cl[[got$node]], run_chain_task, list(tasks[[next_k]], run_one),
                tag = c(run, next_k))
      next_k <- next_k + 1L
      pending <- pending + 1L
    }
  }
  finished <- TRUE
  outs[seq_len(next_k - 1L)]
}

# After an interrupt: waits for the chains still running on a user's
# cluster, so that their results do not answer the cluster's next call.
drain_cluster <- function(cl, run, pending) {
  message("Waiting for the ", pending, " chain", if (pending > 1L) "s",
          " still running on `cluster` to finish, so that it is left clean; ",
          "interrupt again to leave ", if (pending > 1L) "them" else "it", " running.")
  tryCatch(for (i in seq_len(pending)) receive_current(cl, run),
           interrupt = function(e) {
             warning("Chains were left running on `cluster`; their results will come back ",
                     "to its next call. Stop it with `parallel::stopCluster()` and make a ",
                     "new one.", call. = FALSE)
           })
  invisible()
}

# Chains as futures of the plan the user set: each future gets its chain's
# stream as its seed (which future sets before it runs), so the draws do not
# depend on the plan.
run_future <- function(tasks, run_one, verbose) {
  chains <- length(tasks)
  futures <- lapply(tasks, function(task) {
    future::future(run_chain_task(task, run_one), seed = task$stream, packages = "quorvel",
                   globals = list(run_chain_task = run_chain_task, task = task,
                                  run_one = run_one))
  })
  outs <- vector("list", chains)
  for (k in seq_len(chains)) {
    outs[k] <- list(tryCatch(future::value(futures[[k]]), error = function(e) {
      structure(conditionMessage(e), class = "try-error")
    }))
    if (verbose) message("Chain ", k, " of ", chains, " finished")
  }
  outs
}

# One chain after another in this session, each on its stream; the user's
# RNG kind and state are restored afterwards, also after an interrupt.
run_in_session <- function(tasks, run_one, verbose) {
  restore <- save_rng()
  on.exit(restore())
  outs <- vector("list", length(tasks))
  for (k in seq_along(tasks)) {
    if (verbose) message("Chain ", k, " of ", length(tasks))
    outs[[k]] <- run_chain_task(tasks[[k]], run_one)
    if (inherits(outs[[k]]$value, "quorvel_chain_error")) break
  }
  outs
}

# Forked workers, at most `workers` at a time, started as earlier ones end.
run_forked <- function(tasks, run_one, workers, verbose) {
  chains <- length(tasks)
  jobs <- vector("list", chains)
  outs <- vector("list", chains)
  running <- integer()
  next_k <- 1L
  done <- 0L
  on.exit(kill_forked(jobs[running]))
  while (next_k <= chains || length(running)) {
    while (length(running) < workers && next_k <= chains) {
      jobs[[next_k]] <- parallel::mcparallel(spill_draws(run_chain_task(tasks[[next_k]], run_one)),
                                             silent = TRUE, mc.set.seed = FALSE)
      running <- c(running, next_k)
      next_k <- next_k + 1L
    }
    got <- parallel::mccollect(jobs[running], wait = FALSE, timeout = 0.2)
    if (is.null(got)) next
    pids <- vapply(jobs[running], function(j) j$pid, integer(1L))
    for (nm in names(got)) {
      k <- running[match(as.integer(nm), pids)]
      if (is.na(k)) next
      outs[k] <- list(got[[nm]])
      running <- setdiff(running, k)
      done <- done + 1L
      if (verbose) {
        message("Chain ", k, " of ", chains, " finished (", done, " of ", chains,
                " done)")
      }
      if (!is.list(got[[nm]]) || inherits(got[[nm]]$value, "quorvel_chain_error")) {
        return(outs)  # on.exit stops the others
      }
    }
  }
  outs
}

kill_forked <- function(jobs) {
  if (!length(jobs)) return(invisible())
  pids <- vapply(jobs, function(j) j$pid, integer(1L))
  tools::pskill(pids, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  invisible()
}

# A socket cluster (the only kind on Windows, or on request): the workers get
# this session's library paths and load quorvel, then take chains as they
# become free. The chains are sent and collected one by one (parallel's own
# node protocol, which clusterApplyLB() uses too) so that the first failure
# stops the run at once instead of after every other chain.
run_psock <- function(tasks, run_one, workers, verbose) {
  cl <- parallel::makePSOCKcluster(workers)
  pids <- NULL
  finished <- FALSE
  on.exit({
    if (!finished && length(pids)) tools::pskill(pids, tools::SIGKILL)
    try(parallel::stopCluster(cl), silent = TRUE)
  })
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  parallel::clusterCall(cl, function() invisible(loadNamespace("quorvel")))
  outs <- dispatch_chains(cl, tasks, run_one, verbose, drain = FALSE)
  finished <- all(vapply(outs, function(o) is.list(o) &&
                           !inherits(o$value, "quorvel_chain_error"), logical(1L)))
  outs
}

# The results of the chains merged, chain after chain: the draws (already on
# the scale of the data) stacked,
# the per-chain reports (acceptance, step, counts) as vectors.
merge_chains <- function(outs) {
  col <- function(name) unlist(lapply(outs, function(o) as.vector(o[[name]])))
  draws <- if (length(outs) == 1L) outs[[1L]]$draws else
    do.call(rbind, lapply(outs, `[[`, "draws"))
  list(draws = draws, sigma = col("sigma"),
       tau = col("tau"), shrinks = col("shrinks"), z = col("z"), tau_accept = col("tau_accept"),
       tau_step = col("tau_step"), prior_nan = col("prior_nan"),
       shrink_capped = col("shrink_capped"), slice_caps = col("slice_caps"),
       scale_set = col("scale_set"), tau_width = col("tau_width"),
       mu_sum = if (!is.null(outs[[1L]]$mu_sum)) Reduce(`+`, lapply(outs, `[[`, "mu_sum")))
}
