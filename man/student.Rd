% Please edit documentation in R/family.R
\name{student}
\alias{student}
\title{Student-t family for the errors of a linear model}
\usage{
student(df)
}
\arguments{
\item{df}{Degrees of freedom of the t distribution, a positive finite
number.}
}
\value{
An object of class \code{"family"} with \code{family = "student"}, the
identity link and its functions, and \code{df}.
}
\description{
A family object for \code{quorvel(..., family = student(df))}: the linear model
with Student-t errors of \code{df} degrees of freedom, a robust alternative to
the normal errors of the default \code{gaussian()} family. The degrees of
freedom are fixed, not learned from the data.
}
\details{
The model is \eqn{y_i = o_i + \alpha + x_i'\beta + \sigma e_i / \sqrt{w_i}}
with \eqn{e_i \sim t_{df}}, for precision weights \eqn{w_i} (1 without
\code{weights}) and offsets \eqn{o_i}; see the section on the families in
\code{\link[=quorvel]{quorvel()}}. Small \code{df} (3 to 5) make the fit insensitive to outliers; as
\code{df} grows the fit approaches the Gaussian one.
}
\examples{
student(4)
set.seed(1)
d <- mtcars
d$mpg[1:3] <- d$mpg[1:3] + 15 # three gross outliers
fit <- quorvel(mpg ~ wt + hp, data = d, family = student(4),
               n_draws = 500, burn = 300)
coef(fit)
}
\seealso{
\code{\link[=quorvel]{quorvel()}}, \code{\link[stats:family]{stats::family()}}
}
