#include "model_errors.h"

namespace qv {

RequiredFieldError::RequiredFieldError()
    : Error("The field you are accessing is not nullable but has a null value. It was marked as required (!) in "
            "your schema.graphql but the containing model class was initialized without setting its value.")
{
}

QString RequiredFieldError::recoverySuggestion() const
{
    return QStringLiteral("Please validate that the containing model class was initialized properly with all "
                          "requried fields being initialized. This can happen when a nested model is returned but "
                          "only its id field has been set");
}

QString RequiredFieldError::underlyingError() const
{
    return QStringLiteral("Null check operator used on a null value");
}

ModelJsonTypeError::ModelJsonTypeError(QString field)
    : Error("A record field holds a JSON value of the wrong type."), _field(std::move(field))
{
}

} // namespace qv
