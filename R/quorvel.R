#' Sparse Bayesian regression with shrinkage priors
#'
#' Fits a linear model (or a logistic regression, or a linear model with
#' Student-t errors, see Families) with a shrinkage prior of global scale `tau` on the
#' chosen coefficients and a flat prior on the others, by Markov chain Monte
#' Carlo in compiled code. Every random number comes from R's generator, so
#' [set.seed()] reproduces a fit exactly.
#'
#' @section The model:
#' For observation \eqn{i} with predictors \eqn{x_i}, precision weight
#' \eqn{w_i} (1 without `weights`) and offset \eqn{o_i} (0 without one),
#' \deqn{y_i = o_i + \alpha + x_i'\beta + e_i, \quad e_i \sim N(0, \sigma^2 / w_i).}
#' The priors are stated on the *standardized scale*: each column of the
#' design is centred at its (weighted) mean and divided by its (weighted)
#' standard deviation, the response likewise, so the standardized
#' coefficients are \eqn{\tilde\beta_j = \beta_j s_j / s_y} and the noise scale
#' \eqn{\tilde\sigma = \sigma / s_y}, where \eqn{s_j} and \eqn{s_y} are the
#' standard deviations (weights taken relative to their mean). With
#' \eqn{u_j = \tilde\beta_j / \tau}, each penalized coefficient has the density
#' \itemize{
#'   \item `"horseshoe"`: \eqn{p(\tilde\beta_j \mid \tau) \propto \tau^{-1} \log(1 + 2 / u_j^2)},
#'     a closed-form approximation of the horseshoe: a pole at zero and
#'     Cauchy-like tails;
#'   \item `"laplace"`: \eqn{(2\tau)^{-1} \exp(-|u_j|)};
#'   \item `"normal"`: \eqn{N(0, \tau^2)};
#'   \item `"cauchy"`: \eqn{\{\pi \tau (1 + u_j^2)\}^{-1}};
#'   \item [prior_terms()]`(fun)`, a prior given term by term: `fun(u, tau)`
#'     returns \eqn{\log p(\tilde\beta_j \mid \tau)} up to a constant for
#'     each entry \eqn{u_j} of the vector `u`, and the log prior is the sum
#'     of these terms over the penalized coefficients;
#'   \item a function (the joint form): `prior(beta, scale)` returns
#'     \eqn{\log p(\tilde\beta \mid \tau)} up to a constant, for the
#'     penalized standardized coefficients `beta` at the scales `scale` (every
#'     entry `tau`), both one-column matrices.
#' }
#' The global scale has a half-normal prior, \eqn{\tau \sim N^+(0, \code{tau\_scale}^2)},
#' on the standardized scale (default `tau_scale = 1`). The intercept
#' \eqn{\alpha} and the coefficients not penalized have flat priors. The
#' noise precision has \eqn{1/\tilde\sigma^2 \sim \mathrm{Gamma}(\code{nu0}/2,
#' \mathrm{rate} = \code{s0}/2)}; the default is `s0 = nu0 = 0`, the usual
#' \eqn{p(\sigma) \propto 1/\sigma}, where \eqn{n \ge p + 2}, and `s0 = nu0 = 1`
#' where \eqn{p + 1 \ge n} (see More predictors than observations in The sampler).
#' With nothing penalized the posterior is
#' that of the classical flat-prior regression: \eqn{(\alpha, \beta)} is
#' multivariate t around least squares with \eqn{n - p - 1} degrees of freedom.
#'
#' @section The sampler:
#' Each iteration
#' \enumerate{
#'   \item moves the standardized coefficients: with `beta_update = "coordinate"`
#'     each coefficient in turn from its
#'     exact conditional law by a univariate slice draw with stepping out and
#'     shrinkage (Neal 2003), starting from a width of its likelihood sd
#'     \eqn{\tilde\sigma / \sqrt{(X'X)_{jj}}}; coefficients without shrinkage are
#'     drawn from their normal conditional directly. With
#'     `beta_update = "elliptical"` the whole vector moves by
#'     elliptical slice sampling: the Gaussian likelihood (centred on least
#'     squares) defines the ellipse, the shrinkage prior the slice, and the
#'     bracket is shrunk until a point is accepted. `beta_update = "mixed"`
#'     makes a coordinate sweep and then an elliptical move.
#'     `beta_update = "blocked"` draws blocks of correlated coefficients
#'     jointly given local variances (see The blocked update). `shrinks`
#'     counts the bracket shrinks (of the whole iteration; 0 for the blocked
#'     update);
#'   \item draws the noise precision from its conditional gamma law with the
#'     intercept integrated out: shape \eqn{(n - 1 + \code{nu0})/2}, rate
#'     \eqn{(\mathrm{RSS} + \code{s0})/2};
#'   \item moves `tau` (see below).
#' }
#' The intercept of each kept draw is then drawn from its conditional law,
#' \eqn{\alpha \mid \beta, \sigma \sim N(\bar y - \bar x'\beta, \sigma^2 / \sum_i w_i)},
#' with weighted means \eqn{\bar y} (of \eqn{y - o}) and \eqn{\bar x}.
#' A log prior that is NaN or NA where the chain proposes (for
#' [prior_terms()], any term that is) counts as minus infinity (outside the
#' prior's support); `quorvel()` warns how often that happened. The chain starts at the least-squares coefficients of the
#' standardized data and their residual scale, and `tau` by default at the
#' mode, over `tau > 0`, of its conditional density given them; a start
#' where the log prior is not finite is refused.
#'
#' **Global-scale updates.** `tau_update = "slice"` (the default with the
#' coordinate and mixed updates) draws \eqn{\log\tau} from its conditional law by a
#' slice draw, then makes a joint scale move: the penalized coefficients of a
#' fixed set \eqn{S} and `tau` are multiplied by a common \eqn{s}, with
#' \eqn{\log s} drawn by a slice draw from its exact conditional along that
#' ray, with the noise precision integrated out (the precision is then drawn
#' again given the moved coefficients: where the data can be fitted closely,
#' as with many more predictors than observations, the noise scale and the
#' size of the coefficients trade off, and a move at a fixed noise scale is
#' held back by it). This keeps
#' \eqn{u_j = \tilde\beta_j / \tau} on \eqn{S} and moves `tau` along the ridge
#' where it and the small coefficients shrink together, which one-coefficient
#' updates cross only slowly. \eqn{S} holds the coefficients whose mean
#' \eqn{|u_j|} over the second half of the burn-in is below 10 (those the
#' prior rather than the data determine); it and the slice width on
#' \eqn{\log s} (starting at `tau_step` or 0.5, then three times the mean
#' move over the second half of the burn-in) are fixed after the burn-in. The
#' acceptance (the share of iterations in which the scale move moved) and the
#' step (its width) reported are the scale move's. `tau_update = "random_walk"` (the default with the elliptical
#' update) proposes \eqn{\log\tau^* = \log\tau + h z} and accepts by the Metropolis
#' rule; during the burn-in the step \eqn{h} adapts toward an acceptance rate
#' of 0.44, and it is held fixed afterwards, so the kept draws form a
#' time-homogeneous Markov chain. `tau_update = "independence"` proposes from
#' a gamma law fitted to the conditional density of `tau` on a grid from
#' 0.0001 to 0.1 in each of the first 50 iterations; the fit uses log
#' densities divided by their sum, which degenerates when those have mixed
#' signs (common with the Laplace and normal priors), and a proposal that
#' puts no mass where the posterior of `tau` lies leaves `tau` nearly fixed.
#' For this update the default start is kept inside the grid, and a fit whose
#' `tau` moves rarely or never after the burn-in warns that its draws are
#' unreliable. Whatever the update, a `tau` that never moved after the burn-in
#' is reported, and with nothing penalized `tau` plays no role and is not
#' reported.
#'
#' **The blocked update.** `beta_update = "blocked"` draws the coefficients
#' by blocked Gibbs steps given local variances. Each built-in prior of
#' \eqn{u = \tilde\beta / \tau} is a normal scale mixture,
#' \eqn{u \mid \psi \sim N(0, \psi)}: the horseshoe-type density is the law
#' of a \eqn{\mathrm{Cauchy}(0, c)} with \eqn{c \sim U(0, \sqrt 2)}, a Cauchy
#' being a normal with an inverse-gamma(1/2, \eqn{c^2/2}) variance; the
#' Laplace has an exponential variance of rate 1/2, the normal the variance
#' 1 and the Cauchy an inverse-gamma(1/2, 1/2) variance. The columns are
#' split once into blocks of strongly correlated columns (greedy growth on
#' \eqn{|r| > 0.3} from X'X up to a cap; uncorrelated columns stay alone),
#' and a second partition pairs the halves of neighbouring blocks, so that a
#' cluster larger than the cap is cut at different places by the two. The
#' cap follows the design: of the caps 10, 20, 40, 80, 160, the first whose
#' two partitions leave every column with at most twice the variance
#' inflation \eqn{(R^{-1})_{jj}} (\eqn{R} the correlation matrix) that it
#' has within its own block, \eqn{(R_{BB}^{-1})_{jj}}, in one of them; else,
#' for \eqn{p \le 200}, blocks as large as the clusters and, if those still
#' leave more, one block of all columns (greedy growth misses collinearity
#' that no pair shows, as in a composition whose shares sum to a constant);
#' for \eqn{p > 200} the best of the ladder. Beyond \eqn{p = 1000}, or when
#' \eqn{R} is singular, the cap is 10. So AR(1) designs, whose collinearity
#' is local, keep blocks of 10 at every \eqn{\rho}, while designs with
#' squares and interactions get blocks as large as their clusters
#' (\code{model.matrix(medv ~ .^2, MASS::Boston)}: blocks of 78 and 13
#' columns; the glass compositions of \code{MASS::fgl} with their two-way
#' interactions: one block of 36). A block of \eqn{k} columns costs about
#' \eqn{k^3/3} flops per draw: measured per pass, one block of all columns
#' costs 1.7 coordinate sweeps at \eqn{p = 100}, 4.4 at 200 and 8.7 at 400,
#' blocks of up to 50 about one sweep (bench/blocks.R, \code{--set=cost}),
#' hence no block beyond 200 columns. Each iteration makes 4 passes over the
#' blocks when none has more than 25 columns, else 3, the two partitions
#' alternating (on the Boston design 1, 2 and 3 passes gave the same minimum
#' ESS per second, and 3 leave the default run length without warnings).
#' For each block the local variances \eqn{\psi_B} are drawn exactly given
#' the block's coefficients and `tau`, then the block jointly from its
#' Gaussian conditional, precision \eqn{(X'X)_{BB}/\tilde\sigma^2 +
#' \mathrm{diag}(1/(\tau^2\psi_B))} (0 for a coefficient without
#' shrinkage). The local variances are forgotten after each block: the
#' noise and `tau` updates see the model itself, with them integrated
#' out, and the posterior is the one above. It needs a built-in prior and
#' X'X (formed even for \eqn{p > 2n}). On correlated designs it mixes
#' many times better per second than the coordinate update (AR(1) designs
#' at \eqn{n = 1000, p = 100}: 5 times the minimum ESS per second at
#' \eqn{\rho = 0.9}, 8 at 0.95; on the four real designs of
#' bench/real-data.R 70 to 750 times, where the coordinate update has not
#' converged at the default run length; see bench/results/blocks-ar.md and
#' blocks-real.md).
#'
#' **Choosing the coefficient update.** By default (`"auto"`) a joint user
#' function gets the elliptical update with the random walk. The built-in
#' priors get
#' \enumerate{
#'   \item the coordinate update when \eqn{p > 2n} (the residual form, where
#'     X'X is never formed);
#'   \item otherwise the blocked update when the condition number of the
#'     design's correlation matrix (its largest eigenvalue over its smallest)
#'     exceeds 30 and some pair of columns has \eqn{|r| > 0.3} (with no
#'     such pair every block would be a single column);
#'   \item otherwise the mixed update when \eqn{p \le 30} and
#'     \eqn{n \ge p + 2}, and the coordinate update beyond.
#' }
#' The switch is where the two updates cross, by the minimum ESS per second
#' of the whole call on AR(1) designs at \eqn{n = 1000, p = 100} (3 seeds,
#' bench/results/blocks-ar.md): the coordinate update leads by 1.5 times at
#' \eqn{\rho = 0.35} (condition number 8) and at 0.5 (16), the two are
#' even at 0.6 (27), and the blocked update leads by 1.15 at 0.65 (36), 1.2
#' at 0.7 (51), 2.6 at 0.8 (122) and 5 to 37 from 0.9 (500) up. A few nearly
#' collinear columns among independent ones also raise the condition number,
#' and the blocked update draws them as one block. The rule costs one
#' eigendecomposition of the \eqn{p \times p} correlation matrix. The binomial and
#' student families choose between the blocked and the coordinate update by
#' the same rule (see Families). A prior given term by
#' term ([prior_terms()]) gets the same rule without the blocked update (it
#' has no local variances), with the slice update of `tau`. The coordinate
#' update mixes far
#' better under strong shrinkage (the horseshoe and Cauchy priors, many
#' predictors, correlated designs), where the elliptical update's single move
#' of the whole vector barely moves the small coefficients; one sweep costs
#' \eqn{O(p^2)} like an elliptical step and needs no factor of X'X. With a
#' joint `prior` function it calls the function about 6 times per coefficient
#' and iteration (each call on all penalized coefficients with one changed),
#' against a few times per iteration for the elliptical update, so it is the
#' better choice there only when the function is cheap or the elliptical
#' update mixes badly. A sweep moves one coefficient at a time, so two
#' strongly correlated columns (`rad` and `tax` in `MASS::Boston`) move
#' slowly along their ridge; the elliptical move of the mixed update crosses
#' it, at the cost of an extra \eqn{O(p^2)} step that pays off with few
#' predictors and costs more than it gains at \eqn{p \approx 100} under the
#' horseshoe. For \eqn{p > 2n} the coordinate update keeps the
#' residual \eqn{y - X\beta} (\eqn{O(n)} per coefficient) and never forms the
#' \eqn{p \times p} matrix X'X; `options(quorvel.state_form = "gram")` or
#' `"residual"` forces one form.
#'
#' **The cost of a prior written in R.** Each evaluation of a user prior is
#' a call of an R function, about a microsecond beyond the function's own
#' work. Per iteration, with \eqn{m} penalized coefficients:
#' \itemize{
#'   \item `prior_terms(fun)` with the coordinate update calls `fun` about
#'     6.5 times per coefficient on that one coefficient (the slice draw),
#'     and about 8 times on all \eqn{m} (the slice step on \eqn{\log\tau} and
#'     the two evaluations of the joint scale move);
#'   \item a joint function with the elliptical update is called about 12
#'     times on all \eqn{m} (two, plus one per bracket shrink);
#'   \item a joint function with the coordinate update is called about
#'     6.5 \eqn{m} times, each on all \eqn{m}.
#' }
#' Measured by `bench/prior-terms.R` on (1000, 100) designs with the
#' horseshoe-type density written in R in both forms, whole calls with 4
#' chains of 3000 iterations one after another on this (shared) machine;
#' microseconds per iteration of wall time (the CPU time within 1 %) and the
#' minimum over the coefficients of the bulk and tail ESS per second:
#' \tabular{llrrrr}{
#'   prior \tab update \tab us, iid \tab us, AR(0.9) \tab ESS/s, iid \tab ESS/s, AR(0.9) \cr
#'   built in \tab coordinate \tab 142 \tab 136 \tab 2065 \tab 243 \cr
#'   `prior_terms()` \tab coordinate \tab 930 \tab 616 \tab 314 \tab 54 \cr
#'   joint function \tab elliptical \tab 418 \tab 326 \tab 1.0 \tab 1.2 \cr
#'   joint function \tab coordinate \tab 12911 \tab 11954 \tab 23 \tab 2.8
#' }
#' The three coordinate-wise runs make the same draws up to rounding (the
#' terms equal the built-in prior's); the elliptical update is stuck on both designs
#' (R-hat 2.2 and 2.6, ESS 5). A prior given term by term thus costs about
#' 4.5 to 6.5 times the built-in prior per iteration and mixes as well;
#' against the joint form it is 14 to 19 times faster per effective draw
#' than with the coordinate update and about 300 and 45 times faster than
#' with the stuck elliptical update.
#'
#' **More predictors than observations.** The coordinate update also fits
#' \eqn{p + 1 \ge n}, where least squares does not exist. The fit can then be
#' exact, and `s0 = 0` would make the posterior improper (it is refused when
#' given), so the noise prior there defaults to `s0 = nu0 = 1`: a
#' Gamma(1/2, rate 1/2) law of the standardized noise precision, worth one
#' observation at the variance of the response, which centres the
#' standardized noise scale near 1 and is otherwise weak. Other values of
#' `s0` and `nu0` given are used as they are. A gaussian fit there also runs
#' longer by default, `burn = 2000, thin = 3` (2.7 times the iterations of
#' the usual run, still `n_draws` kept draws per chain): at the usual length
#' the slowest null coefficients of iid designs with \eqn{(n, p)} = (100, 500)
#' and (100, 2000) ended at R-hat 1.01-1.02 or bulk ESS 200-400, and the
#' fit warned at most seeds; at the longer one it warns at none of four
#' seeds, for about 2.5 times the time of the call (`bench/wide.R`). Give
#' `burn` and `thin` to choose the length yourself. Unpenalized columns must
#' stay fewer than \eqn{n - 1} and of full rank. The chain starts at the ridge
#' coefficients with penalty 1 on the standardized scale and at the response's
#' standard deviation for `sigma`. With \eqn{p > 2n} the ridge
#' coefficients come from the \eqn{n \times n} system \eqn{(XX' + I)a = y} solved by
#' conjugate gradients (two products with \eqn{X} per step; the direct solve
#' when they have not converged within \eqn{n/4} steps), so that the start of
#' a fit with \eqn{10^5} predictors does not form \eqn{XX'}.
#'
#' **Aliased columns.** A column that is a linear combination of others (or
#' of the intercept), to which [lm()] gives `NA`, as
#' `medv ~ poly(lstat, 4, raw = TRUE) + .` gives `lstat` twice, makes
#' \eqn{X'X} singular. Under a proper shrinkage prior the posterior is still
#' proper, so penalized aliased columns are fitted: the data identify their
#' combination (the sum of the coefficients of a repeated column), the
#' prior alone how it is shared among them. The chain then starts at the
#' ridge coefficients (penalty 1 on the standardized scale) with the
#' residual scale of least squares on the span of the columns. The
#' coordinate and blocked updates run on the singular \eqn{X'X}, and
#' `"auto"` picks the blocked one, which draws a correlated (here aliased)
#' group jointly; the mixed and elliptical updates draw from the
#' least-squares Gaussian, so given explicitly they are refused (and with a
#' prior function, whose default is the elliptical update, give
#' `beta_update = "coordinate"`). A prior function must itself be proper
#' for such a fit. Aliased columns under the flat prior (those left out of
#' `penalize`) leave the posterior improper and are refused, named as
#' [lm()] names its `NA` coefficients.
#'
#' @section Families: logistic regression and Student-t errors:
#' \code{family = binomial()} fits a logistic regression and
#' \code{family = student(df)} a linear model with Student-t errors; the default
#' \code{gaussian()} is the model above. Everything else (the priors, \code{penalize},
#' \code{tau_scale}, the global-scale updates, several chains, the diagnostics
#' and the methods) works as for the gaussian family.
#'
#' \strong{Binomial.} Observation \eqn{i} has \eqn{s_i} successes in \eqn{m_i}
#' trials, and with the linear predictor \eqn{\eta_i = o_i + \alpha + x_i'\beta}
#' (offset \eqn{o_i}, on the logit scale)
#' \deqn{s_i \sim \mathrm{Binomial}(m_i, 1 / (1 + e^{-\eta_i})).}
#' The response is a 0/1 vector, a logical, a factor of two levels (the first
#' is a failure, the second a success, as in \code{glm()}),
#' \code{cbind(successes, failures)} in a formula (a two-column matrix \code{y} in the
#' matrix interface), or proportions with the numbers of trials as
#' \code{weights}. Otherwise \code{weights} are case weights, whole numbers that
#' multiply the trials: a row of weight 2 counts as two such rows (a response
#' whose values are all 0 or 1 is read as outcomes, its weights as case
#' weights: this decides the trials of \code{posterior_predict()}, see
#' \link{quorvel-interop}, not the fit). The columns
#' of the design are centred and scaled with the trials as frequency weights,
#' so that a fit from counts is the fit of its expanded 0/1 rows; the response
#' is not scaled, so \eqn{\tilde\beta_j = \beta_j s_j}. The fit's \code{y},
#' \code{fitted()} and \code{residuals()} are proportions, as in \code{glm()}; it has
#' no \code{sigma}.
#'
#' \strong{Student-t errors.} With precision weights \eqn{w_i},
#' \deqn{y_i = o_i + \alpha + x_i'\beta + \sigma e_i / \sqrt{w_i}, \quad e_i \sim t_{df},}
#' with \code{df} fixed by the user. The data are standardized and the noise has
#' the prior of The model, as for the gaussian family.
#'
#' \strong{The intercept's prior.} The intercept of the centred standardized
#' predictors, \eqn{\tilde\alpha = \alpha + \sum_j \beta_j \bar x_j} (on the
#' standardized response for \code{student()}), has a
#' \eqn{N(0, \code{intercept\_scale}^2)} prior. The default is 2.5 for
#' \code{binomial()}, the convention of rstanarm on the centred predictors (a flat
#' intercept leaves the posterior improper when all responses are equal or
#' separated), and flat for \code{student()}.
#'
#' \strong{The slab.} \code{slab_scale = c} gives each penalized standardized
#' coefficient the prior
#' \deqn{p(\tilde\beta_j \mid \tau) = \frac{g(\tilde\beta_j / \tau)}{\tau}
#'   \frac{\exp(-\tilde\beta_j^2 / 2c^2)}{Z(\tau / c)}, \quad
#'   Z(r) = E_g\{\exp(-(r u)^2 / 2)\},}
#' where \eqn{g} is the density of \eqn{u = \tilde\beta_j / \tau} under the
#' chosen prior and \eqn{Z} makes it a proper density at every \eqn{\tau}, so
#' that the prior of \eqn{\tau} stays the half-normal: for the horseshoe-type
#' prior (\eqn{u \mid k \sim \mathrm{Cauchy}(0, k)}, \eqn{k \sim U(0, \sqrt 2)})
#' \eqn{Z(r) = 2^{-1/2} \int_0^{\sqrt 2} \mathrm{erfcx}(x r / \sqrt 2)\, dx};
#' Laplace: \eqn{Z(r) = \sqrt{2\pi} / (2r)\, \mathrm{erfcx}(1 / (r \sqrt 2))};
#' normal: \eqn{Z(r) = 1 / \sqrt{1 + r^2}}; Cauchy:
#' \eqn{Z(r) = \mathrm{erfcx}(r / \sqrt 2)}, with
#' \eqn{\mathrm{erfcx}(x) = e^{x^2} \mathrm{erfc}(x)}. Coefficients far beyond
#' \eqn{c} are held as by a \eqn{N(0, c^2)} prior, while small ones shrink as
#' before. This is this package's own slab form. It is not the regularized
#' horseshoe of Piironen and Vehtari (2017), which regularizes the local
#' scales themselves, has no closed form once they are integrated out and puts
#' more mass in the slab region. The default is \eqn{c = 2.5} for
#' \code{binomial()} with a built-in prior and no slab otherwise; a prior function
#' (joint or \code{prior_terms()}) takes none, since its normalizing constant over
#' \eqn{\tau} is unknown.
#'
#' \strong{The sampler.} A binomial fit augments each observation with a
#' Polya-Gamma variable \eqn{\omega_i \sim \mathrm{PG}(m_i, \eta_i)} (Polson,
#' Scott and Windle 2013), drawn exactly from R's generator; given
#' \eqn{\omega}, the likelihood is Gaussian in the linear predictor with
#' weights \eqn{\omega_i} and working response \eqn{\kappa_i / \omega_i},
#' \eqn{\kappa_i = s_i - m_i / 2}, so the intercept and the coefficients are
#' drawn one at a time as in the coordinate update (or in blocks, below; a
#' binomial sweep draws each with the intercept, see The intercept and the size
#' of the linear predictor), in the residual form
#' (\eqn{O(np)} per sweep), and then \code{tau} by the chosen global-scale update
#' (the scale move with the weighted likelihood). A Student-t fit draws the
#' mixing weights \eqn{\lambda_i \sim \mathrm{Gamma}((df + 1)/2,
#' \mathrm{rate} = (df + w_i r_i^2 / \tilde\sigma^2)/2)} of the residuals
#' \eqn{r_i}, the coefficients with weights \eqn{w_i \lambda_i}, the noise
#' precision from \eqn{\mathrm{Gamma}((n + \code{nu0})/2, \mathrm{rate} =
#' (\sum_i w_i \lambda_i r_i^2 + \code{s0})/2)} and \code{tau}.
#'
#' \code{beta_update = "blocked"} (a built-in prior only) draws the coefficients
#' given the weights as in The blocked update, but with blocks of at most 10
#' correlated columns (its passes cost \eqn{O(nk^2)} per block, not
#' \eqn{O(k^3)}) planned once from the standardized design's X'X, two partitions
#' alternating, and a block \eqn{B} drawn jointly from its Gaussian
#' conditional, precision \eqn{X_B' W X_B / \tilde\sigma^2 +
#' \mathrm{diag}(1/(\tau^2\psi_B) + 1/c^2)} (\eqn{W} the weights,
#' \eqn{\tilde\sigma = 1} for \code{binomial()}, a prior precision of 0 for an
#' unpenalized coefficient). The weights change every iteration, so
#' \eqn{X_B' W X_B} is formed anew (\eqn{O(nk^2)} for a block of \eqn{k}
#' columns); each iteration makes 2 passes over the blocks, and in each pass a
#' block's local variances and coefficients are drawn 8 times in turn given
#' the rest of the state, which costs no pass over the rows. On the AR(0.9)
#' logistic design at \eqn{(n, p) = (500, 100)} it reached about 8 times the
#' coordinate update's minimum ESS per second (see bench/README.md). As for the
#' gaussian family, \code{beta_update = "auto"} picks it when the condition
#' number of the design's correlation matrix exceeds 30 (and some pair of
#' columns has \eqn{|r| > 0.3}) and \eqn{p \le 2n} (binomial responses on
#' AR(1) designs at \eqn{(1000, 100)}: the coordinate update 1.3 times the
#' blocked update's minimum ESS per second at \eqn{\rho = 0.5}, condition
#' number 16; the blocked update 4.8 times at 0.9), and the coordinate update
#' otherwise and for a prior function or prior terms; \code{"mixed"} and
#' \code{"elliptical"} are refused. On separable binomial data the moves on the
#' logistic likelihood (see Separation) follow either update.
#'
#' A binomial fit with the coordinate update (a built-in prior or prior
#' terms, data not separable for sure) also moves, once per iteration before the
#' weights are drawn, the intercept, the penalized coefficients outside the
#' scale move's set (the large ones) and the unpenalized ones jointly on the
#' logistic likelihood itself, the weights integrated out: a
#' Metropolis-Hastings step whose proposal is the Laplace approximation at the
#' current point, \eqn{N(x + H^{-1}g, H^{-1})} (\eqn{g} the gradient of the
#' log likelihood and the Gaussian priors, \eqn{H} the logistic information
#' plus their precisions), with the reverse proposal in the ratio, so the
#' posterior is unchanged. Given the weights the large coefficients move only
#' a small part of their spread per iteration; this move raised the
#' minimum ESS per second about 1.7 times on an iid logistic design at \eqn{(n, p) = (1000,
#' 100)}. It is not made for blocks of more than 20 coefficients, with the
#' blocked update or a prior function.
#'
#' \strong{The intercept and the size of the linear predictor.} Given the
#' weights, the standardized columns are no longer centred (the rows the fit
#' classifies well weigh little), so the intercept is correlated with the
#' coefficients; and on nearly separable data (as with integer scores, such as
#' `MASS::biopsy`'s) the intercept on the data's scale and the common size of
#' the coefficients, the direction that sharpens the fit, are held by the
#' weights, which are drawn from them: drawn given the weights, even jointly,
#' they move a small part of their spread per iteration. A binomial fit
#' therefore (1) draws each coefficient of the sweep jointly with the
#' intercept (the coefficient from its conditional with the intercept
#' integrated out given the weights, then the intercept given it, at one more
#' sum over the column; with the blocked update the intercept is drawn on
#' its own: in every block it cost 10-25 % of the time for no gain); and,
#' with a built-in prior, once per iteration before the weights
#' are drawn, (2) draws the local variances given the coefficients and makes a
#' Newton step as above of the intercept and every coefficient together
#' where \eqn{p + 1 \le 20} (a step per block of a larger blocked problem
#' halved the minimum ESS per second of an AR(0.9) design at (500, 100)),
#' their priors then Gaussian and in \eqn{H}, and (3) where the start's fitted probabilities are sharp (their
#' information \eqn{\sum_i m_i p_i (1 - p_i)} below a quarter of its most,
#' \eqn{\sum_i m_i / 4}; not where \eqn{p + 1 \ge n} single trials, see
#' Separation), moves the whole linear predictor along its ray,
#' \eqn{(\alpha, \beta) \to (c\alpha, c\beta)}, by a slice draw of
#' \eqn{\log c} on the logistic likelihood and the priors times the
#' Jacobian \eqn{c^d} (\eqn{d} the coefficients moved); elsewhere it gave
#' nothing for up to a third more time per call. All three leave the
#' posterior unchanged. Measured on the default call (4 chains of 2000,
#' bench/results/binmix.md): on `MASS::biopsy` (683 rows, 9 scores 1-10) the
#' minimum ESS over the coefficients and the intercept rose from 226-303 (the
#' intercept; every seed warned) to 1206-1360 (no warning), 2.9 times the
#' minimum ESS per second (5.7 times rstanarm's `hs()`, 15 times bayesreg's);
#' on `datasets::esoph` (case-control counts, ordered factors) from 474-627 to
#' 2048-2158, 3.7 times (24 and 26 times the peers'); `MASS::Pima.tr` gained
#' 1.2 times, `datasets::infert` 1.06, and `MASS::birthwt`, which mixed well
#' already, lost 11 % of its minimum ESS per second to their cost.
#' On a simulated (2000, 100) design with 3 % ones the intercept's ESS rose
#' from 333-446 to 1341-1630, but some coefficients and tau stay slow and
#' such fits still warn.
#'
#' A binomial chain starts at a ridge-penalized logistic fit
#' (penalty 1 on the standardized slopes) found by Newton steps, a Student-t
#' chain at least squares; several chains are dispersed as in Starting
#' points, the intercept too (by 1.5 times its standard error).
#'
#' \strong{Separation.} When the predictors separate the successes from the
#' failures, the likelihood grows without bound along a separating direction,
#' and under a shrinkage prior without a slab (or under flat priors) the
#' posterior has no finite mean there: the chains drift. A binomial fit
#' warns when the data are separable for sure
#' (\eqn{p + 1 \ge n} observations of one trial each) or when \code{glm.fit()}'s maximum likelihood fit has
#' fitted probabilities numerically 0 or 1 or does not converge, unless a slab
#' (\code{slab_scale}) holds every direction that separates them. The slab
#' acts on the penalized coefficients only: where the coefficients under
#' flat priors (those left out of \code{penalize}) separate the data by
#' themselves, or with an intercept whose prior is flat too, the posterior is
#' improper, which the warning says (and the warning of R-hat and ESS then
#' gives no advice to run longer: no run length helps; the fit's
#' \code{improper} is \code{TRUE}); where they separate them with the
#' intercept, only the intercept's prior holds the posterior along that
#' direction, and the warning says so too. What helps is a shrinkage prior
#' with a slab on those coefficients (\code{penalize}, \code{slab_scale}), or
#' dropping the predictors that separate the data. Fits of these families need every row in every iteration,
#' so fits from statistics, chunks or databases are refused for them.
#' On separable data (by the same check, whatever the slab) the binomial run
#' also moves tau with the small coefficients, then tau with every penalized
#' coefficient (the size of the whole vector, which along a separating
#' direction only the slab holds), and draws the penalized coefficients
#' outside the first move's set (a mean \eqn{|\beta_j|/\tau} over the burn-in of 3 or more
#' when \eqn{p + 1 \ge n}, of 10 or more otherwise) again, on the logistic likelihood itself, the Polya-Gamma
#' weights integrated out: there the weights of the well-classified rows are
#' tiny and hold the large coefficients and tau tightly given the weights.
#' These moves are exact; elsewhere they cost more than they give and are
#' not made. Where only `glm.fit()`'s check finds the data separable (as
#' with rare successes at \eqn{n > p}) the Newton move above is made with them;
#' where \eqn{p + 1 \ge n} it is not.
#'
#' @section Several chains:
#' `chains` chains (default 4) run from dispersed starting points (see
#' Starting points). Each chain runs on its own L'Ecuyer-CMRG stream
#' seeded from one number drawn from the session's generator, so a fit is
#' reproducible under [set.seed()] for a given number of chains whatever
#' `cores` is. Up to `cores` chains (default `getOption("mc.cores", 1)`) run
#' at a time in worker processes of the parallel package (forked on
#' Unix-alikes, a socket cluster elsewhere); workers show no progress bar,
#' and with `progress` the session reports each chain as it ends. An
#' interrupt stops the worker processes that quorvel() started; on a cluster
#' given as `cluster` it waits for the chains still running, so that the
#' cluster is left clean for its next call (a second interrupt leaves them
#' running, with a warning). `chains = 1` runs in the session on the
#' session's own generator.
#'
#' After the run `quorvel()` warns when any draw is NaN or infinite, and when
#' a rank-normalized split R-hat exceeds 1.01 or a bulk or tail effective
#' sample size is below 100 per chain (Vehtari et al. 2021), naming the worst
#' few parameters and roughly how much longer to run; [summary.quorvel()]
#' shows these diagnostics for every parameter. Those diagnostics hardly
#' react to a chain that spends a short part of its run far away (a start it
#' had not forgotten, or a far mode), so the fit also warns when a chain's
#' range, its 0.5 % to 99.5 % quantiles of a coefficient, passes by more
#' than 5 times their range either the other chains' (the median of their
#' quantiles: a far mode one chain found) or those of the second halves of
#' all chains (a start that every chain kept for a while), naming the chains
#' and coefficients: then run a longer burn-in and more draws, and check the
#' conditioning of the design. Converged fits, heavy tails included, stay
#' below 4 (bench/starts.R). An excursion of fewer than 0.5 % of a chain's
#' draws (10 of 2000) is not seen, however far. Runs of fewer than
#' 100 draws per chain, and coefficients whose draws `keep_draws` did not
#' keep (only their pooled summaries are held), are not checked.
#'
#' @section Starting points:
#' One chain starts at the least-squares coefficients of the standardized
#' data and their residual scale (for \eqn{n < p + 2} at the ridge start), and
#' `tau` at the mode of its conditional density given them (see The sampler).
#' Several chains start dispersed on the scale of the prior-regularized
#' posterior, not of least squares: on a badly conditioned design
#' (condition numbers of \eqn{10^7}-\eqn{10^8}, as with squares and
#' interactions) the least-squares standard errors are up to 26 times the
#' posterior's 0.5 %-99.5 % range, along directions that the prior confines. With \eqn{b} the ridge
#' coefficients of penalty 1 on the standardized scale and \eqn{\tau_0} the
#' mode of the density of `tau` given them (the given `tau` when there is
#' one), chain \eqn{k} starts at
#' \itemize{
#'   \item coefficients drawn from \eqn{N(m, 1.5^2 A^{-1})}, the Gaussian
#'     conditional of the coefficients given the start's noise scale
#'     \eqn{\tilde\sigma} and \eqn{\tau_0} with each penalized coefficient's
#'     prior replaced by a normal of variance \eqn{\tau_0^2 + b_j^2}:
#'     \eqn{A = X'X/\tilde\sigma^2 + \mathrm{diag}(1/(\tau_0^2 + b_j^2))}
#'     (0 for a coefficient without shrinkage) and \eqn{m = A^{-1}X'y/\tilde\sigma^2};
#'     where X'X is not formed (\eqn{p > 2n}) at \eqn{b_j} plus 1.5 times
#'     the conditional sd \eqn{(\|x_j\|^2/\tilde\sigma^2 + 1/(\tau_0^2 + b_j^2))^{-1/2}}
#'     times standard normal noise;
#'   \item the noise scale times \eqn{\exp(0.2 u_k)} and \eqn{\tau_0} times
#'     \eqn{\exp(v_k)}, with \eqn{u_k, v_k} standard normal.
#' }
#' On the four designs of bench/real-data.R (20 seeds each) every start
#' lies within 1.2 posterior ranges (0.5 %-99.5 %) of the posterior median,
#' where least squares plus 1.5 standard errors, the starts until 2027-01,
#' lay up to 117 ranges out (bench/starts.R). A start that a user prior does
#' not accept is replaced by the single-chain start. The Student-t family
#' starts in the same way from the weighted problem; the binomial family's
#' chains start around the ridge-penalized logistic fit, plus 1.5 times each
#' coefficient's conditional sd there times standard normal noise.
#'
#' @section Memory and `keep_draws`:
#' The draws are held once: each chain writes them, on the scale of the data,
#' into the matrix that the fit keeps. A kept draw takes 8 bytes per
#' coefficient, so the draws of a fit take about
#' \eqn{8 \times \code{chains} \times \code{n\_draws} \times (k + 5)}
#' bytes for \eqn{k} coefficients whose draws are kept (the intercept, `sigma`,
#' `tau`, the shrinks and the intercept's noise add 5 numbers per draw): at
#' \eqn{p = 20000} one chain of 5000 draws is 0.75 GB. With chains in worker
#' processes each worker holds its chain's draws until it hands them over, and
#' the session stacks them into one matrix, dropping each chain's as it is
#' copied. Forked workers hand large draws (and the summaries of
#' `keep_draws`) over through a file in [tempdir()], written from their own
#' memory and read straight into the stacked matrix, so that the hand-over
#' makes no second copy: at
#' \eqn{(n, p) = (500, 20000)} the default 4 chains on 4 cores take 1.63 GB
#' while they run, and no more while they hand their draws back
#' (`bench/memory.R`).
#'
#' `keep_draws` keeps the full draws of some coefficients only: `TRUE` (the
#' default) all of them, `FALSE` none, or names (of coefficients, or of the
#' formula's terms), positions among the columns of the design, or a logical
#' vector over those columns; the intercept's draws are always kept. For every other coefficient each chain keeps, instead of its
#' draws, about 4.2 KB of running summaries (as much as 525 draws): the count,
#' mean and sum of squares of each half chain, a histogram of each half chain
#' and 64 batch means per half chain of \eqn{x - m}, of the draw's bin in
#' that histogram and of the indicators of \eqn{x} below the 5 % and 95 %
#' quantiles of the chain's first 100 draws (held until then), \eqn{m} their
#' median. The histogram's bins lie
#' between the edges of two grids merged: 128 bins of
#' \eqn{\mathrm{asinh}((x - m)/s)}, \eqn{s} the first draws' IQR / 1.349,
#' fine around the first draws and
#' log-spaced in their tails, and 128 bins log-spaced around 0 from
#' \eqn{10^{-7}} to about \eqn{10^{2}} times the coefficient's scale
#' \eqn{s_y / s_x}, so that a chain whose first draws were an excursion
#' still resolves the draws near 0 where shrinkage puts most of them.
#' The fit keeps 20 numbers of each: the mean and sd (exact, up to rounding),
#' the quantiles at 0.5, 1, 2.5, 5, 10, 25, 50, 75, 90, 95, 97.5, 99 and 99.5 %
#' from the pooled histograms (other probabilities interpolate between them;
#' those outside 0.5 % to 99.5 %, such as `confint(level = 0.999)`, are refused
#' for these coefficients rather than answered with the outermost quantiles),
#' the rank-normalized split R-hat from the normal scores of the bins' pooled
#' ranks, and bulk and tail ESS and the MCSE of the mean, each the sum over the
#' chains of the ESS of the batch means (Geyer's initial sequence) scaled by
#' the ratio of the draws' variance to theirs and by the within-chain share of
#' the split chains' variance. Against the exact estimators on the same draws
#' (the same seed gives the same chains whatever `keep_draws`; the tests, and
#' `bench/summaries.R` at \eqn{n = 500, p = 20000} with 4 chains of 2000
#' draws): quantiles typically within 0.005 to 0.02 posterior sd (99 % of the
#' coefficients within 0.03); R-hat within 0.01 (0.001 at that size, where
#' 510 coefficients were flagged above 1.01 against 504 by the exact R-hat);
#' bulk and tail ESS within a factor 2.5 of the exact ones for 98 % of the
#' coefficients, the bulk ESS (of the bins, a transform fixed as the chain
#' runs, rather than of the pooled ranks) tending lower (the smallest 55
#' against 83 exact there, so the warning may ask for up to about 1.5 times
#' the run that is needed), the MCSE within a factor 3. Where the ESS is much higher than the exact
#' one, chains disagree in the tails and R-hat flags the coefficient.
#'
#' What needs every coefficient's draws refuses such a fit and says to refit
#' with `keep_draws = TRUE`: [vcov()], [predict()] with intervals or
#' `summary = FALSE`, `posterior_linpred()`, `posterior_epred()`,
#' `posterior_predict()`, `predictive_interval()`, `log_lik()`, `bayes_R2()`,
#' `loo()`, `waic()`, `pp_check()`, [selection()] (unless every penalized
#' coefficient's draws were kept), trace or density plots of coefficients
#' not kept, and for a binomial fit [predict()] with `type = "response"`.
#' [coef()], [fitted()], [residuals()] and [predict()] without
#' intervals are exact from the means (a binomial fit's fitted probabilities
#' are summed by the run, so a binomial fit with rows of no trials, which the
#' run does not see, refuses `keep_draws`); [print()], [summary()], [confint()],
#' `tidy()` and the intervals plot use the summaries for the coefficients not
#' kept; [as.matrix()] and the other conversions hold the draws that were kept;
#' `glance()` gives `NA` for Bayesian R2.
#'
#' Before sampling, draws and summaries beyond a memory budget are refused with
#' an error that gives their size and what makes them smaller (fewer `n_draws`,
#' a larger `thin`, `keep_draws`). The budget is
#' `getOption("quorvel.memory_budget")` in bytes, by default 80 % of the memory
#' the system reports available (no limit where it reports none); set it to
#' `Inf` to turn the check off.
#'
#' @param keep_draws Which coefficients' draws to keep: `TRUE` (default) all,
#'   `FALSE` none, or names, positions or a logical vector over the columns of
#'   the design; with a formula, names may also be term labels, as for
#'   `penalize` (`"f"` for a factor `f` keeps all its indicator columns,
#'   `"x1:x2"` an interaction's); the others get summaries, see Memory and
#'   `keep_draws`.
#' @param family The family of the response: `gaussian()` (default, the
#'   linear model of The model), `binomial()` (logistic regression, logit
#'   link only) or [student(df)][student()] (Student-t errors of `df`
#'   degrees of freedom). Given as in [glm()]: a family object, the
#'   function or its name (`"binomial"`); other families and links are
#'   refused. See Families.
#' @param slab_scale Scale \eqn{c} of the slab of the penalized coefficients, on
#'   the standardized scale: a positive number, or `Inf` for none. `NULL`
#'   (default): 2.5 for `binomial()` with a built-in prior, `Inf` otherwise.
#'   A prior function (joint or [prior_terms()]) takes no slab. See Families.
#'   A finite slab is refused when nothing is penalized.
#' @param intercept_scale Standard deviation of the normal prior of the intercept
#'   of the centred standardized predictors (`Inf`: flat), for the binomial and
#'   student families. `NULL` (default): 2.5 for `binomial()`, flat for
#'   `student()`. The gaussian family integrates a flat intercept out and
#'   refuses a finite value.
#' @param x For the default method, a numeric matrix of predictors (no
#'   intercept column, distinct column names other than `sigma` and `tau`),
#'   one row per observation. For methods, a `"quorvel"` fit.
#' @param y Numeric response vector, one value per row of `x`; for
#'   `family = binomial()` also 0/1 values, a logical or two-level factor, or a
#'   two-column matrix of successes and failures (see Families).
#' @param formula A model formula such as `y ~ x1 + x2`; factors and
#'   interactions are expanded by [model.matrix()] (a character column too,
#'   as a factor, with a warning when its values are all numbers, see
#'   [regression_stats()]), and `offset()` terms are
#'   added to the linear predictor with coefficient 1, as in [lm()]. An
#'   intercept is always fitted: a formula without one is refused.
#' @param data A data frame holding the variables of `formula`.
#' @param subset Optional expression selecting the rows to use, as in [lm()].
#' @param weights Optional precision weights, non-negative, as in [lm()]:
#'   observation \eqn{i} has noise variance \eqn{\sigma^2 / w_i}. (the scale of its
#'   t errors for `student(df)`). For `binomial()` they are, as in [glm()],
#'   the numbers of trials of a response of proportions, and otherwise case
#'   weights: whole numbers that multiply the trials. Rows of
#'   weight 0 do not enter the fit (nor the count of observations), nor
#'   `log_lik()`, `loo()` and the predictive draws (see [quorvel-interop]).
#' @param offset Optional known component of the linear predictor, one value
#'   per observation, as in [lm()]; formula fits may also use `offset()` terms.
#' @param na.action How to treat missing values, as in [lm()]; the default
#'   (`na.omit` unless `options("na.action")` says otherwise) drops incomplete
#'   rows, and `na.exclude` pads [fitted()] and [residuals()] with `NA`.
#' @param prior The shrinkage prior: `"horseshoe"`, `"laplace"`, `"normal"` or
#'   `"cauchy"` (see The model); a prior given term by term,
#'   `prior_terms(function(u, tau) ...)`, whose function returns one log
#'   density term per coefficient (see [prior_terms()]: the form to use when
#'   the coefficients are independent given `tau`); or a function
#'   `function(beta, scale)` returning the joint log prior density (one
#'   number) of the penalized coefficients. The joint function is called a
#'   few times per iteration with the elliptical update (and 1000 times more
#'   in each of the first 50 iterations of the independence update), about
#'   6 p times with the coordinate update, so keep it cheap; see "The cost of
#'   a prior written in R".
#' @param penalize Which coefficients get the shrinkage prior; the others get a
#'   flat prior. `NULL` (default) for all; `TRUE`/`FALSE` for all/none; term
#'   labels or column names (a factor's term covers all its columns); a
#'   logical vector over the columns of the design (without the intercept),
#'   matched by name when it has names (then every column must be named); or
#'   column indices. With nothing penalized there is no shrinkage prior, and
#'   its settings (`slab_scale`, `tau`, `tau_scale`, `tau_step`, `tau_update`)
#'   are refused when given; `prior` is accepted and plays no role.
#' @param n_draws Number of draws to keep (default 2000).
#' @param burn Number of burn-in iterations discarded before the first kept
#'   draw (default 1000; 2000 for a gaussian fit with \eqn{p + 1 \ge n}, see
#'   More predictors than observations in The sampler).
#' @param thin Keep every `thin`-th iteration after the burn-in (default 1; 3
#'   for a gaussian fit with \eqn{p + 1 \ge n}).
#' @param s0,nu0 Prior of the noise precision, see The model: by default
#'   `s0 = nu0 = 0` where \eqn{n \ge p + 2} and `s0 = nu0 = 1` where
#'   \eqn{p + 1 \ge n}. A small positive `s0` keeps a near-perfect fit from
#'   degenerating. A binomial fit has no noise precision and refuses
#'   them.
#' @param tau Starting global scale on the standardized scale, a positive
#'   number; `NULL` (default) starts at the mode described in The sampler.
#'   This is only a start: the prior of `tau` is set by `tau_scale`.
#' @param tau_scale Scale of the half-normal prior of `tau` on the
#'   standardized scale (default 1). Smaller values favour sparser fits.
#' @param tau_update `"auto"` (default: `"slice"` with the coordinate update,
#'   `"random_walk"` with the elliptical one), `"slice"`, `"random_walk"` or
#'   `"independence"`, see The sampler.
#' @param tau_step Starting step size of the random walk on `log(tau)`
#'   (`NULL`, the default, uses `2.4 / sqrt(m)` for `m` penalized terms), or
#'   of the slice update's scale move on `log(s)` (`NULL`: 0.5). Adapted
#'   during the burn-in; ignored by the independence update.
#' @param beta_update `"auto"` (default: `"blocked"`, `"mixed"` or
#'   `"coordinate"` for the built-in priors, from the design's correlation,
#'   `"mixed"` or `"coordinate"` for [prior_terms()], `"elliptical"` for a
#'   joint user function; `"blocked"` or `"coordinate"` for the binomial and
#'   student families), `"coordinate"`, `"mixed"`, `"elliptical"` or
#'   `"blocked"`, see The sampler and Families.
#' @param chains Number of chains (default 4), see Several chains.
#' @param cores Number of chains run at a time in worker processes (default
#'   `getOption("mc.cores", 1)`).
#' @param progress Show a progress bar (phase, iteration and time left)?
#'   Default: only in interactive sessions.
#' @param ... Passed from the generic to the methods, and from the formula
#'   method to the default method (the settings above).
#'
#' @return An object of class `"quorvel"`: a list with the posterior means
#'   `coefficients` (intercept first), `fitted.values`, `residuals`, the
#'   draws (`draws`, a matrix of coefficients; `sigma`, `tau` and `shrinks`,
#'   the number of bracket shrinks per kept iteration; the chains one after
#'   another), `prior`, `penalize`, `settings` (with `chains` and `n_draws`
#'   per chain), `tau_info` (update, acceptance rate and step size averaged
#'   over the chains and per chain, `start` the single-chain start and
#'   `starts` those of several chains, whether `tau` applies and whether
#'   it stayed fixed in some chain), `diagnostics` (R-hat, bulk and tail ESS
#'   and Monte Carlo standard error of each parameter), with `keep_draws`
#'   `summaries` (one row per coefficient whose draws were not kept), the data
#'   (`x` for matrix fits), `y`, `weights` and `offset`, and `call`; formula
#'   fits hold their rows once, as the model frame `model`, with `terms`,
#'   `xlevels`, `contrasts` and `na.action` ([model.matrix()] of the fit
#'   rebuilds the design), and `family`, the family object. A binomial fit
#'   has no `sigma`; its `y` holds proportions and `trials` the numbers of
#'   trials (case weights included), `response_form` how the response gave
#'   them (`"binary"`, `"counts"` or `"proportions"`, see
#'   [posterior_predict()][quorvel-interop]) and `ylevels` the levels of a
#'   factor response (the second a success). See [summary.quorvel()],
#'   [predict.quorvel()], [plot.quorvel()] and [as.matrix.quorvel()] for what
#'   to do with it.
#'
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp + qsec, data = mtcars)
#' fit
#' summary(fit)
#'
#' # with nothing penalized the fit reproduces least squares and its spread
#' set.seed(1)
#' flat <- quorvel(mpg ~ wt, data = mtcars, penalize = FALSE)
#' confint(flat)
#' confint(lm(mpg ~ wt, data = mtcars))
#'
#' # matrix interface, Laplace prior on two of the columns only
#' x <- as.matrix(swiss[, -1])
#' set.seed(2)
#' fit2 <- quorvel(x, swiss$Fertility, prior = "laplace",
#'                 penalize = c("Agriculture", "Examination"))
#' coef(fit2)
#'
#' # logistic regression: the horseshoe with the default slab
#' set.seed(5)
#' logit <- quorvel(am ~ wt + hp + qsec, data = mtcars, family = binomial(),
#'                  n_draws = 1000, burn = 500)
#' logit
#' head(predict(logit, type = "response"))
#'
#' # more predictors than observations: 60 rows, 200 columns, 5 effects
#' set.seed(4)
#' xw <- matrix(rnorm(60 * 200), 60, 200)
#' yw <- drop(xw[, 1:5] %*% c(3, -2, 2, -1.5, 1)) + rnorm(60)
#' wide <- quorvel(xw, yw, s0 = 1, nu0 = 1, n_draws = 1000, burn = 500)
#' head(coef(wide), 8)
#' # the same fit keeping the draws of the first five coefficients only: the
#' # other 195 get summaries (mean, sd, quantiles, R-hat, ESS)
#' set.seed(4)
#' wide5 <- quorvel(xw, yw, s0 = 1, nu0 = 1, n_draws = 1000, burn = 500,
#'                  keep_draws = 1:5)
#' dim(wide5$draws)
#' confint(wide5, c(2, 101))
#'
#' # a prior given as a function: normal log density with scale tau, term by
#' # term (the coordinate update calls it on one coefficient at a time) ...
#' normal_terms <- prior_terms(function(u, tau) dnorm(u, log = TRUE) - log(tau))
#' set.seed(3)
#' fit3 <- quorvel(mpg ~ wt + hp, data = mtcars, prior = normal_terms)
#' # ... or as one joint function of all penalized coefficients
#' lp <- function(beta, scale) sum(dnorm(beta, 0, scale, log = TRUE))
#' set.seed(3)
#' fit4 <- quorvel(mpg ~ wt + hp, data = mtcars, prior = lp)
#' @references Polson, N. G., Scott, J. G. and Windle, J. (2013). Bayesian
#'   inference for logistic models using Polya-Gamma latent variables.
#'   *Journal of the American Statistical Association* 108(504), 1339-1349.
#'
#'   Piironen, J. and Vehtari, A. (2017). Sparsity information and
#'   regularization in the horseshoe and other shrinkage priors. *Electronic
#'   Journal of Statistics* 11(2), 5018-5051.
#' @seealso [student()] for the Student-t family.
#' @export
quorvel <- function(x, ...) UseMethod("quorvel")

#' @rdname quorvel
#' @export
quorvel.formula <- function(formula, data, prior = "horseshoe", family = gaussian(), ...,
                            subset, weights, na.action, offset) {
  # A chunk function or a database: read in chunks, see regression_stats().
  if (!missing(data) && is_chunk_source(data)) return(fit_from_source(match.call(), parent.frame()))
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  # `data` was evaluated above: bind its value rather than evaluate it again.
  if (!missing(data)) {
    mf$data <- quote(data)
    data <- int64_as_double(data, c(all.vars(formula), all.vars(mf)))
  }
  if (!missing(na.action)) mf$na.action <- resolve_na_action(na.action)
  if (!missing(data) && !is.data.frame(data) && !is.list(data) && !is.environment(data)) {
    abort("`data` must be a data frame (or a chunk function or a DBI connection, see ",
          "?regression_stats), not ", class(data)[1L], ".")
  }
  mf <- tryCatch(eval(mf, if (missing(data)) parent.frame() else
    list2env(list(data = data), parent = parent.frame())), error = function(e) {
      abort("Could not build the model frame of `formula` from `data` (with `subset`, ",
            "`weights`, `offset` and `na.action` if given): ", conditionMessage(e))
    })
  terms <- attr(mf, "terms")
  check_formula_terms(terms)
  check_frame_levels(mf, terms, if (!missing(data)) data)
  if (!nrow(mf)) {
    abort(if (!missing(subset)) "`subset` selects no rows of `data`." else
      "No complete rows: every row has a missing value in a variable of `formula`.",
      " There is nothing to fit.")
  }
  y <- stats::model.response(mf)
  family <- resolve_family(family)
  if (family$family == "gaussian") check_response_type(y)
  xm <- stats::model.matrix(terms, mf)
  assign <- attr(xm, "assign")
  contrasts <- attr(xm, "contrasts")
  icpt <- colnames(xm) == "(Intercept)"
  x <- xm[, !icpt, drop = FALSE]
  rm(xm)
  assign <- assign[!icpt]
  if (ncol(x) == 0L) {
    abort("`formula` has no predictors; quorvel() needs at least one besides the ",
          "intercept.")
  }
  fit <- quorvel_fit(x, y, prior = prior, ..., family = family,
                     weights = stats::model.weights(mf),
                     offset = stats::model.offset(mf), assign = assign,
                     term_labels = attr(terms, "term.labels"))
  # The rows are kept once, as the model frame; fit_design() rebuilds x.
  fit$x <- NULL
  fit$call <- cl
  fit$terms <- terms
  fit$model <- mf
  fit$xlevels <- stats::.getXlevels(terms, mf)
  fit$contrasts <- contrasts
  fit$na.action <- attr(mf, "na.action")
  fit
}

#' @rdname quorvel
#' @export
quorvel.default <- function(x, y, prior = "horseshoe", penalize = NULL, n_draws = 2000,
                            burn = NULL, thin = NULL, s0 = NULL, nu0 = NULL, tau = NULL,
                            tau_scale = 1,
                            tau_update = c("auto", "slice", "random_walk", "independence"),
                            tau_step = NULL, weights = NULL, offset = NULL,
                            progress = interactive(),
                            beta_update = c("auto", "coordinate", "mixed", "elliptical",
                                           "blocked"),
                            chains = 4, cores = getOption("mc.cores", 1L),
                            family = gaussian(), slab_scale = NULL, intercept_scale = NULL,
                            keep_draws = TRUE, ...) {
  if (missing(x)) {
    abort("`x` is missing: give a numeric matrix of predictors and `y`, or a formula ",
          "as the first argument, `quorvel(y ~ x1 + x2, data)`.")
  }
  if (is.character(x) && length(x) == 1L && !is.na(x) && grepl("~", x, fixed = TRUE)) {
    abort("`x` is the string \"", x, "\"; give the formula itself, unquoted ",
          "(`quorvel(", x, ", data)`), or convert it with `as.formula()`.")
  }
  if (missing(y)) {
    abort("`y` is missing: give the response, or use the formula interface ",
          "`quorvel(y ~ x1 + x2, data)`.")
  }
  # Settings left out go on as NULL, so that they are told from values given
  # (which are refused where they cannot apply).
  fit <- quorvel_fit(x, y, prior = prior, penalize = penalize, n_draws = n_draws,
                     burn = burn, thin = thin, s0 = if (!missing(s0)) s0,
                     nu0 = if (!missing(nu0)) nu0, tau = tau,
                     tau_scale = if (!missing(tau_scale)) tau_scale, tau_update = tau_update,
                     tau_step = tau_step,
                     weights = weights, offset = offset, progress = progress,
                     beta_update = beta_update, chains = chains, cores = cores,
                     family = family, slab_scale = slab_scale,
                     intercept_scale = intercept_scale, keep_draws = keep_draws, ...)
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  fit$call <- cl
  fit
}

#' @rdname quorvel
#' @section Data larger than memory and summary statistics:
#' `quorvel()` also fits from the sufficient statistics alone, with the same
#' posterior as from the rows:
#' \itemize{
#'   \item `quorvel(formula, data = <chunk function or DBI connection>,
#'     table = , query = , chunk_size = , pushdown = )` computes them by
#'     [regression_stats()], reading the data in chunks (or letting the
#'     database compute them), and fits; `weights`, `offset` and `na.action`
#'     are read in each chunk; `subset` is refused (filter in the query or
#'     the function).
#'   \item `quorvel(stats)` fits from an object made by [regression_stats()] or
#'     [stats_from_summary()].
#' }
#' Such a fit stores no data: [fitted()] and [residuals()] read the source
#' again to compute them, [predict()] needs `newdata`, and a fit from summary
#' statistics has no observations at all.
#' @param cluster Where the chains run: `NULL` (default) as `cores` says; a
#'   cluster of the parallel package (`parallel::makePSOCKcluster()` or
#'   `parallel::makeCluster()`, on this machine or others; quorvel must be
#'   installed on its nodes); or `"future"` for the plan set by
#'   `future::plan()`. Each chain runs on its own stream as always, so the
#'   draws are those of the same seed on any backend; `cores` is then not
#'   used. `chains = 1` runs in the session.
#' @export
quorvel.quorvel_stats <- function(x, prior = "horseshoe", ..., cluster = NULL) {
  settings <- check_settings(prior = prior, ..., cluster = cluster)
  if (settings$family$family != "gaussian") refuse_family_stats(settings$family)
  pen <- resolve_penalize(settings$penalize, x$columns, x$assign, x$term_labels)
  refuse_unused(settings, pen)
  settings$keep_draws <- resolve_keep_draws(settings$keep_draws, x$columns, x$assign,
                                            x$term_labels)
  # The chains (maybe on other machines) get the numbers only: the source and
  # the terms' environment would travel with them.
  fit <- fit_from_stats(unclass(x)[c("n", "sum_w", "xbar", "ybar", "sdx", "sdy", "XtX", "Xty",
                                     "yty", "columns")], pen, settings)
  fit$terms <- x$terms
  fit$xlevels <- x$xlevels
  fit$contrasts <- x$contrasts
  fit$source <- x$source
  fit$origin <- x$origin %||% "statistics"
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  fit$call <- cl
  fit
}

